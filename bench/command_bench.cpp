// The whole handling of one voice command in process, next to what the
// same envelope costs in a widely used JSON library: the handler logs the
// payload, unwraps the envelope with the project's reader, matches the
// phrase lists and builds the frontend's request, while the reference only
// parses the two levels of JSON and reads the two members. The difference
// is what the bridge spends beyond reading JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/command_handler.hpp"
#include "bridge/phrase_lists.hpp"
#include "bridge/recording_platform.hpp"

#ifdef MARQUO_BENCH_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

// The voice service's envelope for a spoken "Find Game Castle Quest 7", as
// it arrives from the broker.
const std::string kEnvelope =
    "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"Find Game Castle Quest "
    "7\\\"}\"]}";

// One message through TCommandHandler::MQTTMsg, with a log and a platform
// that only record: the log line, both JSON reads, the phrase lists and the
// search request, but no output and no datagram.
void BM_HandleCommand(benchmark::State &state) {
  marquo::TRecordingLog log(u"11.12.2026 18:00:00");
  marquo::TDefaultPhraseLists lists;
  marquo::TRecordingPlatform platform;
  marquo::TCommandHandler handler(log, lists, platform, platform, u"/opt/cabinet/");
  for (auto _ : state) {
    handler.MQTTMsg("Flinto/ga", kEnvelope, 0, false);
    // The recordings would otherwise grow with every iteration; clearing
    // keeps their storage, so no iteration pays for a reallocation.
    benchmark::DoNotOptimize(platform.actions.back());
    log.lines.clear();
    platform.actions.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleCommand);

#ifdef MARQUO_BENCH_NLOHMANN_JSON
// The reference: the envelope and the command inside it parsed with
// nlohmann::json, and the two members the handler reads taken out.
void BM_NlohmannEnvelope(benchmark::State &state) {
  for (auto _ : state) {
    const nlohmann::json outer = nlohmann::json::parse(kEnvelope);
    const nlohmann::json inner = nlohmann::json::parse(outer.at("data").at(0).get<std::string>());
    std::string action = inner.at("action").get<std::string>();
    std::string what = inner.at("what").get<std::string>();
    benchmark::DoNotOptimize(action);
    benchmark::DoNotOptimize(what);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannEnvelope);
#endif

} // namespace

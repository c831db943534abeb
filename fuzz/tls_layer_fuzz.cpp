// libFuzzer target for the TLS record layer, which reads a broker's bytes
// before anything else does, with the system's TLS engine behind it.
//
// Input: the first byte picks a chunk size (1 to 256), the rest is what the
// "broker" answers to our ClientHello. The layer must never hold more than
// one record in the making, must fail for good once it has failed, and its
// failure must come with a text. The same bytes fed whole and in chunks
// must end the same way, since a socket may deliver them in any pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "net/tls_engine.hpp"
#include "net/tls_layer.hpp"

namespace {

using namespace marquo;

void Check(bool aCondition) {
  if (!aCondition)
    __builtin_trap();
}

struct Outcome {
  TTlsStatus status = TTlsStatus::Ok;
  std::string text;
  std::string plain;
};

// A throwaway root as the only trust anchor: the system's whole store would
// be read for every run, which makes a run a hundred times slower.
const char kRoot[] = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASWgAwIBAgIUa4Cygmk9xd5FMQhXYO+ilphCLaQwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJRnV6eiBSb290MCAXDTI2MTIxMzAxNDUwOVoYDzIxMjYxMTE5
MDE0NTA5WjAUMRIwEAYDVQQDDAlGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQ+z4Q7KHI72vBGxDnmEd0etBkcUUZX79M17uTmFZ5jX7d3DrTniMNq
Y9BmyURLkA6UYttX77x53V3fXZHvS0wBo1MwUTAdBgNVHQ4EFgQUYk0+6rBrl2JX
YU0cphvqmpFI64owHwYDVR0jBBgwFoAUYk0+6rBrl2JXYU0cphvqmpFI64owDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiB5s8GlZU0Rl15PxYjE72Mp
uustAbXYYm0GSNWVvufykwIgEwGzcW3Q1X8t8AD1zkJrXGI8Vw/2RfbGQsOB635H
Ob4=
-----END CERTIFICATE-----
)";

const TTlsOptions &Options() {
  static const TTlsOptions options = [] {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("marquo-tls-fuzz-root-" + std::to_string(std::random_device()()) + ".pem");
    std::ofstream(file) << kRoot;
    static const std::string path = file.string();
    std::atexit([] { std::filesystem::remove(path); });
    TTlsOptions result;
    result.CAFile = path;
    return result;
  }();
  return options;
}

Outcome Run(std::string_view aBytes, std::size_t aChunk) {
  TTlsError error;
  std::unique_ptr<TlsEngine> engine = CreateTlsEngine(Options(), "localhost", error);
  Check(engine != nullptr);
  TTlsLayer layer(std::move(engine), "localhost");
  std::string out;
  Outcome outcome;
  Check(layer.Start(out) == TTlsStatus::Ok && !out.empty());
  while (!aBytes.empty() && outcome.status == TTlsStatus::Ok) {
    const std::size_t take = std::min(aChunk, aBytes.size());
    outcome.status = layer.Incoming(aBytes.substr(0, take), out, outcome.plain);
    aBytes.remove_prefix(take);
    Check(layer.Held() <= kTlsRecordHeader + kMaxTlsRecordBody);
  }
  if (outcome.status == TTlsStatus::Failed) {
    Check(!layer.FailureText().empty());
    std::string more;
    Check(layer.Incoming("\x16\x03\x03\x00\x01\x00", out, more) == TTlsStatus::Failed);
    Check(more.empty());
    outcome.text = layer.FailureText();
  }
  // Nobody's certificate can pass without a trusted root, so no stream of
  // bytes may bring application data.
  Check(outcome.plain.empty() && !layer.Established());
  return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *aData, std::size_t aSize) {
  if (aSize == 0)
    return 0;
  const std::size_t chunk = static_cast<std::size_t>(aData[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char *>(aData + 1), aSize - 1);
  const Outcome whole = Run(bytes, bytes.size() + 1);
  const Outcome pieces = Run(bytes, chunk);
  Check(whole.status == pieces.status);
  return 0;
}

// How long the MQTT receive parser spends on a read: a flood of body bytes
// for a packet kind it skips, and the small PUBLISH packets that carry the
// voice commands.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mqtt/mqtt_parser.hpp"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// A PUBACK that announces the largest remaining length, fed in socket-sized
// reads: the bytes are counted, not stored, so this is the cost of reading
// 256 MiB a peer can send for nothing.
void BM_OverlongPubAckFlood(benchmark::State &state) {
  const std::string header("\x40\xFF\xFF\xFF\x7F", 5);
  const std::string zeros(kChunk, '\0');
  for (auto _ : state) {
    marquo::TMQTTParser parser;
    parser.OnHeader = [](marquo::TMQTTMessageType, bool, marquo::TMQTTQOSType, bool) {};
    parser.Parse(header);
    std::size_t left = marquo::kMaxRemainingLength;
    while (left > 0) {
      const std::size_t count = std::min(left, zeros.size());
      parser.Parse(std::string_view(zeros).substr(0, count));
      left -= count;
    }
    benchmark::DoNotOptimize(parser.RxBufferCapacity());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(marquo::kMaxRemainingLength));
}
BENCHMARK(BM_OverlongPubAckFlood)->Unit(benchmark::kMillisecond);

// One read holding state.range(0) QoS 1 PUBLISH packets of a typical command
// size, each answered by a PUBACK from the handler, as the client does.
void BM_SmallPublishes(benchmark::State &state) {
  const std::string message = "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"find "
                              "game castle quest\\\"}\"]}";
  marquo::TMQTTParser builder;
  std::string packet;
  builder.OnSend = [&](std::uint16_t, std::int32_t, marquo::TMemoryStream &aStream) {
    packet = aStream.Bytes();
  };
  builder.SendPublish(7, "voice/command", message, marquo::TMQTTQOSType::qtAT_LEAST_ONCE, false,
                      false);
  std::string read;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    read += packet;

  marquo::TMQTTParser parser;
  std::size_t received = 0;
  parser.OnSend = [](std::uint16_t, std::int32_t, marquo::TMemoryStream &) {};
  parser.OnPublish = [&](std::uint16_t anID, std::string_view, std::string_view aMessage) {
    received += aMessage.size();
    parser.SendPubAck(anID);
  };
  for (auto _ : state) {
    parser.Parse(read);
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_SmallPublishes)->Arg(1)->Arg(64);

// A stream of the PUBLISH packets a subscriber to the voice topic receives
// (QoS 0, topic Flinto/ga, the voice service's envelope), read in pieces of
// kStreamRead bytes that cut packets anywhere, as socket reads do.
constexpr std::size_t kStreamPackets = 1024;
constexpr std::size_t kStreamRead = 8 * 1024;

std::string PublishStream() {
  marquo::TMQTTParser builder;
  std::string stream;
  builder.OnSend = [&](std::uint16_t, std::int32_t, marquo::TMemoryStream &aStream) {
    stream += aStream.Bytes();
  };
  for (std::size_t i = 0; i < kStreamPackets; ++i)
    builder.SendPublish(0, "Flinto/ga",
                        "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":"
                        "\\\"Find Game Castle Quest " +
                            std::to_string(i) + "\\\"}\"]}",
                        marquo::TMQTTQOSType::qtAT_MOST_ONCE, false, false);
  return stream;
}

// TMQTTParser::Parse on the stream, with a handler that only counts what
// it is handed.
void BM_PublishStreamParse(benchmark::State &state) {
  const std::string stream = PublishStream();
  marquo::TMQTTParser parser;
  std::size_t received = 0;
  parser.OnPublish = [&](std::uint16_t, std::string_view aTopic, std::string_view aMessage) {
    received += aTopic.size() + aMessage.size();
  };
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kStreamRead)
      parser.Parse(std::string_view(stream).substr(at, kStreamRead));
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kStreamPackets));
}
BENCHMARK(BM_PublishStreamParse);

// The upper limit for any receive path: the same bytes, in the same pieces,
// only copied into a buffer of the read's size.
void BM_PublishStreamCopy(benchmark::State &state) {
  const std::string stream = PublishStream();
  std::vector<char> buffer(kStreamRead);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kStreamRead) {
      const std::size_t count = std::min(kStreamRead, stream.size() - at);
      std::memcpy(buffer.data(), stream.data() + at, count);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kStreamPackets));
}
BENCHMARK(BM_PublishStreamCopy);

} // namespace

// The receive side of a running connection allocates nothing per PUBLISH:
// once a parser has seen the first packets, the next ones are decoded where
// they lie or gathered in the body buffer it keeps. This binary replaces the
// global operator new to count every allocation, so it holds no other tests.

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/mqtt_parser.hpp"
#include "tests/mqtt/mqtt_test_util.hpp"

namespace {

// Every operator new in this program, whichever thread calls it.
std::size_t gAllocations = 0;

} // namespace

void *operator new(std::size_t aSize) {
  ++gAllocations;
  if (void *memory = std::malloc(aSize == 0 ? 1 : aSize))
    return memory;
  throw std::bad_alloc();
}
void operator delete(void *aMemory) noexcept { std::free(aMemory); }
void operator delete(void *aMemory, std::size_t) noexcept { std::free(aMemory); }

namespace marquo {
namespace {

constexpr std::size_t kPackets = 1000;

// kPackets PUBLISH packets of the voice topic, their payloads of varying
// length, at aQos with identifiers from 1.
std::string PublishStream(TMQTTQOSType aQos) {
  TMQTTParser builder;
  std::string stream;
  builder.OnSend = [&stream](std::uint16_t, std::int32_t, TMemoryStream &aStream) {
    stream += aStream.Bytes();
  };
  for (std::size_t i = 0; i < kPackets; ++i)
    builder.SendPublish(static_cast<std::uint16_t>(i + 1), "Flinto/ga",
                        "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"Find Game "
                        "Castle Quest " +
                            std::to_string(i * 7919) + "\\\"}\"]}",
                        aQos, false, false);
  return stream;
}

// What the handler saw. The handlers capture no more than two pointers, so
// the copy the parser makes of an event for each call allocates nothing.
struct Tally {
  std::size_t publishes = 0;
  std::size_t bytes = 0;
  std::size_t acknowledged = 0;
};

TEST(MQTTReceiveAllocations, NoAllocationPerPublishAfterTheFirstPackets) {
  struct Row {
    const char *name;
    TMQTTVersion version;
    TMQTTQOSType qos;
    std::size_t readSize; // 0: one read per packet
  };
  const Row rows[] = {
      {"one packet per read", TMQTTVersion::mv31, TMQTTQOSType::qtAT_MOST_ONCE, 0},
      {"8 KiB reads that cut packets", TMQTTVersion::mv31, TMQTTQOSType::qtAT_MOST_ONCE, 8192},
      {"reads of 37 bytes, most packets split", TMQTTVersion::mv31, TMQTTQOSType::qtAT_MOST_ONCE,
       37},
      {"byte by byte", TMQTTVersion::mv31, TMQTTQOSType::qtAT_MOST_ONCE, 1},
      {"3.1.1, QoS 1 answered with PUBACK", TMQTTVersion::mv311, TMQTTQOSType::qtAT_LEAST_ONCE,
       8192},
      {"3.1.1, QoS 1, one packet per read", TMQTTVersion::mv311, TMQTTQOSType::qtAT_LEAST_ONCE, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stream = PublishStream(row.qos);
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < stream.size();) {
      // A packet here is under 128 bytes, so its length is one byte.
      const std::size_t size =
          row.readSize != 0 ? row.readSize : 2 + static_cast<std::uint8_t>(stream[at + 1]);
      reads.push_back(std::string_view(stream).substr(at, size));
      at += size;
    }

    TMQTTParser parser;
    parser.SetVersion(row.version);
    Tally tally;
    // At QoS 1 every message is answered with a PUBACK, as the client does.
    TMQTTParser *const answering = row.qos == TMQTTQOSType::qtAT_LEAST_ONCE ? &parser : nullptr;
    parser.OnPublish = [&tally, answering](std::uint16_t anID, std::string_view aTopic,
                                           std::string_view aMessage) {
      ++tally.publishes;
      tally.bytes += aTopic.size() + aMessage.size();
      if (answering != nullptr)
        answering->SendPubAck(anID);
    };
    parser.OnSend = [&tally](std::uint16_t, std::int32_t, TMemoryStream &) {
      ++tally.acknowledged;
    };
    if (row.version == TMQTTVersion::mv311)
      parser.Parse(test::Bytes("20 02 00 00"));

    // The first pass lets the parser and the transmit stream take the
    // storage they keep; the second one must need nothing more.
    for (const std::string_view read : reads)
      parser.Parse(read);
    const Tally warmedUp = tally;
    const std::size_t before = gAllocations;
    for (const std::string_view read : reads)
      parser.Parse(read);
    const std::size_t allocations = gAllocations - before;

    EXPECT_EQ(allocations, 0U);
    EXPECT_EQ(warmedUp.publishes, kPackets);
    EXPECT_EQ(tally.publishes, 2 * kPackets);
    EXPECT_EQ(tally.bytes, 2 * warmedUp.bytes);
    EXPECT_EQ(tally.acknowledged, row.qos == TMQTTQOSType::qtAT_LEAST_ONCE ? 2 * kPackets : 0U);
    EXPECT_FALSE(parser.HasBacklog());
  }
}

} // namespace
} // namespace marquo

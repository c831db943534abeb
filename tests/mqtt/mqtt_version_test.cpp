// MQTT 3.1.1: what the codec sends in that version, and the broker's faults it
// refuses there while 3.1 goes on reading them as it always has.

#include <gtest/gtest.h>

#include "mqtt/mqtt_parser.hpp"
#include "tests/mqtt/mqtt_test_util.hpp"

namespace marquo {
namespace {

using test::Bytes;
using test::EventRecorder;
using test::Hex;
using test::ViolationRow;
using enum TMQTTQOSType;
using Lines = std::vector<std::string>;

// An accepted CONNACK, placed before the bytes under test so the parser has got past the
// connection step.
const std::string kConnAck = Bytes("20 02 00 00");

// Runs aBuild on a new parser of the given version and returns everything passed to OnSend, joined
// in order, as hex text comparable with the table.
std::string Sent(TMQTTVersion aVersion, const std::function<void(TMQTTParser &)> &aBuild) {
  TMQTTParser parser;
  parser.SetVersion(aVersion);
  std::string bytes;
  parser.OnSend = [&](std::uint16_t, std::int32_t, TMemoryStream &aStream) {
    bytes += aStream.Bytes();
  };
  aBuild(parser);
  return Hex(bytes);
}

TEST(MQTTVersion, PacketsThatDifferBetweenTheVersions) {
  struct Row {
    const char *name;
    std::function<void(TMQTTParser &)> build;
    const char *v31;
    const char *v311;
  };
  const Row rows[] = {
      {"CONNECT: first byte, protocol name and level",
       [](TMQTTParser &p) { p.SendConnect("c", "u", "p", 10, false); },
       "12 15 00 06 4D 51 49 73 64 70 03 C0 00 0A 00 01 63 00 01 75 00 01 70",
       "10 13 00 04 4D 51 54 54 04 C0 00 0A 00 01 63 00 01 75 00 01 70"},
      {"CONNECT: a password without a user name is not sent in 3.1.1",
       [](TMQTTParser &p) { p.SendConnect("c", "", "p", 10, false); },
       "12 12 00 06 4D 51 49 73 64 70 03 40 00 0A 00 01 63 00 01 70",
       "10 0D 00 04 4D 51 54 54 04 00 00 0A 00 01 63"},
      {"a re-issued PUBREL keeps its flags in 3.1.1",
       [](TMQTTParser &p) { p.SendPubRel(300, true); }, "6A 02 01 2C", "62 02 01 2C"},
      {"a first PUBREL is the same", [](TMQTTParser &p) { p.SendPubRel(300, false); },
       "62 02 01 2C", "62 02 01 2C"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Each build runs once per version, each on its own parser.
    EXPECT_EQ(Sent(TMQTTVersion::mv31, row.build), row.v31);
    EXPECT_EQ(Sent(TMQTTVersion::mv311, row.build), row.v311);
  }
}

// The header handler is cleared after the recorder sets it, so the lines hold only packet events,
// violations and broken streams.
Lines Feed(TMQTTVersion aVersion, const std::string &anInput, bool aByteByByte) {
  TMQTTParser parser;
  parser.SetVersion(aVersion);
  EventRecorder recorder(parser);
  parser.OnHeader = nullptr;
  if (aByteByByte) {
    for (const char c : anInput)
      parser.Parse(std::string(1, c));
  } else {
    parser.Parse(anInput);
  }
  return recorder.Lines;
}

TEST(MQTTVersion, EachFaultIsNamedOnceAndEndsTheReading) {
  // A PINGRESP after the fault shows that nothing more is decoded.
  for (const ViolationRow &row : test::ViolationRows()) {
    SCOPED_TRACE(row.What);
    // A row with Prefix false starts straight with the faulty bytes, because it concerns the
    // CONNACK itself or what comes before it.
    const std::string input =
        (row.Prefix ? kConnAck : std::string()) + Bytes(row.Input) + Bytes("D0 00");
    Lines expected;
    if (row.Prefix)
      expected.push_back("ConnAck 0");
    expected.push_back("Violation " + std::string(row.What));
    // Each fault is expected to be named exactly once. The PINGRESP after it must raise nothing,
    // in one call and byte by byte alike.
    EXPECT_EQ(Feed(TMQTTVersion::mv311, input, false), expected) << Hex(input);
    EXPECT_EQ(Feed(TMQTTVersion::mv311, input, true), expected) << "byte by byte";

    // rfind with position 0 finds only a match at the start, so this checks that no 3.1 line
    // begins with "Violation".
    for (const std::string &line : Feed(TMQTTVersion::mv31, input, false))
      EXPECT_NE(line.rfind("Violation", 0), 0U) << "3.1 names no fault: " << line;
  }
}

TEST(MQTTVersion, ResetReadsTheNextConnectionAfresh) {
  TMQTTParser parser;
  parser.SetVersion(TMQTTVersion::mv311);
  EventRecorder recorder(parser);
  parser.OnHeader = nullptr;
  // A PINGREQ from a broker is a fault in 3.1.1, so the PINGRESP after it is never decoded.
  parser.Parse(kConnAck + Bytes("C0 00 D0 00"));
  // After Reset the next CONNACK counts as the first of a new connection, not as a second CONNACK.
  parser.Reset();
  parser.Parse(kConnAck + Bytes("D0 00"));
  EXPECT_EQ(recorder.Lines, (Lines{"ConnAck 0", "Violation PINGREQ, a packet a broker never sends",
                                   "ConnAck 0", "PingResp"}));
}

TEST(MQTTVersion, WithoutAViolationHandlerTheStreamCountsAsBroken) {
  TMQTTParser parser;
  parser.SetVersion(TMQTTVersion::mv311);
  EventRecorder recorder(parser);
  parser.OnHeader = nullptr;
  // With no violation handler, the fault is reported through OnBrokenStream instead.
  parser.OnViolation = nullptr;
  parser.Parse(kConnAck + Bytes("40 02 00 00 D0 00"));
  EXPECT_EQ(recorder.Lines, (Lines{"ConnAck 0", "BrokenStream"}));
}

TEST(MQTTVersion, ConnAckFlagsAndSubAckCodes) {
  struct Row {
    const char *name;
    TMQTTVersion version;
    bool clean;
    const char *input;
    Lines expected;
    bool sessionPresent;
  };
  const Row rows[] = {
      {"3.1.1 session present", TMQTTVersion::mv311, false, "20 02 01 00", {"ConnAck 0"}, true},
      {"3.1.1 no session", TMQTTVersion::mv311, false, "20 02 00 00", {"ConnAck 0"}, false},
      {"3.1.1 session present for a clean session",
       TMQTTVersion::mv311,
       true,
       "20 02 01 00",
       {"Violation CONNACK with session present for a clean session"},
       false},
      {"3.1.1 session present with a refusal",
       TMQTTVersion::mv311,
       false,
       "20 02 01 05",
       {"Violation CONNACK with session present after a refusal"},
       false},
      {"3.1.1 an unknown code is passed on for the client to refuse",
       TMQTTVersion::mv311,
       false,
       "20 02 00 06",
       {"ConnAck 6"},
       false},
      {"3.1 reads no flag", TMQTTVersion::mv31, true, "20 02 01 00", {"ConnAck 0"}, false},
      {"3.1.1 refused subscription",
       TMQTTVersion::mv311,
       false,
       "20 02 00 00 90 05 00 07 00 80 02",
       {"ConnAck 0", "SubAck id=7 qoss=0,128,2"},
       false},
      {"3.1 refused subscription; other codes keep their QoS bits",
       TMQTTVersion::mv31,
       false,
       "90 05 00 07 80 81 07",
       {"SubAck id=7 qoss=128,1,3"},
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TMQTTParser parser;
    parser.SetVersion(row.version);
    // Clean is set before parsing because the session-present check depends on it.
    parser.Clean = row.clean;
    EventRecorder recorder(parser);
    parser.OnHeader = nullptr;
    parser.Parse(Bytes(row.input));
    EXPECT_EQ(recorder.Lines, row.expected);
    // The flag is true only in the rows where 3.1.1 accepts a session present; it stays false when
    // a violation is named and in 3.1.
    EXPECT_EQ(parser.RxSessionPresent, row.sessionPresent);
  }
}

} // namespace
} // namespace marquo

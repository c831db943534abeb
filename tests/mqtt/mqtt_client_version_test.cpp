// The client's choice of protocol version, the refusals it retries, the
// broker's faults it closes on, and what it does when it cannot trust its
// connection: on the fake loop, with the test playing the broker.
#include <algorithm>

#include "tests/mqtt/client_fixture.hpp"

namespace {

using namespace marquo::test::client;
using marquo::TMQTTProtocol;
using marquo::TMQTTVersion;
using marquo::test::ViolationRow;

// "Connect MQIsdp 3" or "Connect MQTT 4": the protocol of a sent CONNECT.
std::string ProtocolOf(const std::string &aConnectLine) {
  // Without " client=" the find returns npos and substr keeps the whole line; with it, "Connect
  // MQTT 4 client=CID50731 user= ..." becomes "Connect MQTT 4".
  const std::size_t end = aConnectLine.find(" client=");
  return aConnectLine.substr(0, end);
}

// Adds two filters over the fixture's recorded traffic, so version tests compare only what the
// protocol choice changes.
struct VersionHarness : ClientHarness {
  // The protocol lines of the CONNECTs sent since the last look.
  Lines Connects() {
    Lines protocols;
    // rfind from position 0 can only match at the start, so this is a prefix test that skips
    // SUBSCRIBE, PING and other packets.
    for (const std::string &line : Sent())
      if (line.rfind("Connect ", 0) == 0)
        protocols.push_back(ProtocolOf(line));
    return protocols;
  }
  // The monitor texts, but for the addresses tried, which do not change
  // with the version.
  Lines Texts() const {
    Lines texts;
    // Lines without " mon ", such as "enabled" or "offline dropped", are dropped as well.
    for (const std::string &line : events)
      if (line.find(" mon ") != std::string::npos &&
          line.find(" mon Trying address ") == std::string::npos)
        texts.push_back(line);
    return texts;
  }
};

// Tests that need one client per case build a fresh VersionHarness instead; the fixture's own
// members serve the single-client tests.
class VersionTest : public ::testing::Test, public VersionHarness {};

TEST_F(VersionTest, AutoMovesToTheOtherVersionWhenTheBrokerRefusesOrHangsUp) {
  struct Case {
    const char *name;
    std::string answer; // to the MQTT 3.1 CONNECT; empty: the broker hangs up
    Lines texts;
  };
  const Case cases[] = {
      {"CONNACK 1",
       Bytes("20 02 00 01"),
       {"100 mon Connecting to 10.0.0.1 on Port 1883", "100 mon Trying MQTT 3.1",
        "100 mon Connection PROTOCOL UNACCEPTABLE", "100 mon Trying MQTT 3.1.1 at once",
        "200 mon Connecting to 10.0.0.1 on Port 1883", "200 mon Trying MQTT 3.1.1",
        "200 mon Connection ACCEPTED", "200 mon The broker accepted MQTT 3.1.1"}},
      {"closed without a CONNACK",
       "",
       {"100 mon Connecting to 10.0.0.1 on Port 1883", "100 mon Trying MQTT 3.1",
        "100 mon Connection closed before the broker answered",
        "100 mon The connection ended without a CONNACK; trying MQTT 3.1.1 at once",
        "200 mon Connecting to 10.0.0.1 on Port 1883", "200 mon Trying MQTT 3.1.1",
        "200 mon Connection ACCEPTED", "200 mon The broker accepted MQTT 3.1.1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so Opens, sent bytes and events start empty and the second case
    // does not inherit the first case's accepted version.
    VersionHarness t;
    t.client.Activate(true);
    t.loop.Advance(100ms);
    EXPECT_EQ(t.Connects(), Lines{"Connect MQIsdp 3"});
    if (c.answer.empty())
      t.script->PeerClose();
    else
      t.script->Deliver(c.answer);
    // The switch attempt starts 100 ms after the refusal or hang-up, which puts the 3.1.1 CONNECT
    // at 200 ms.
    t.loop.Advance(100ms);
    ASSERT_EQ(t.script->Opens, 2);
    EXPECT_EQ(t.Connects(), Lines{"Connect MQTT 4"});
    // Connects has already taken the new CONNECT off the sent record, so an empty remainder shows
    // nothing else went out with it.
    EXPECT_EQ(t.SentHex(), "");
    t.script->Deliver(Bytes(kConnAckAccepted));
    t.loop.RunPending();
    EXPECT_TRUE(t.client.Online());
    EXPECT_EQ(t.Texts(), c.texts);

    // The accepted version is kept: a broker restart brings 3.1.1 again,
    // without a word about versions.
    t.events.clear();
    t.script->PeerClose();
    // Closed at 200 ms, the usual 6 s wait puts the reconnection at 6200 ms.
    t.loop.Advance(6000ms);
    EXPECT_EQ(t.Connects(), Lines{"Connect MQTT 4"});
    // Once 3.1.1 has been accepted, a protocol refusal no longer switches versions; it gets the
    // ordinary one-minute refusal pause.
    t.script->Deliver(Bytes("20 02 00 01"));
    t.loop.RunPending();
    EXPECT_EQ(t.Texts(), (Lines{"6200 mon Connecting to 10.0.0.1 on Port 1883",
                                "6200 mon Connection PROTOCOL UNACCEPTABLE",
                                "6200 mon The broker refused the connection; trying again in 1 "
                                "minute"}));
  }
}

TEST_F(VersionTest, ABrokerThatHangsUpOnBothVersionsCostsTwoAttemptsInSixSeconds) {
  // Every open connects at once, so the broker's only behaviour is hanging up after each CONNECT.
  script->AutoConnect = true;
  client.Activate(true);
  Lines versions;
  // 600 rounds of 100 ms cover 60 s; closing any open connection each round means no CONNECT ever
  // gets a CONNACK.
  for (int round = 0; round < 600; ++round) {
    loop.Advance(100ms);
    for (const std::string &line : Connects())
      versions.push_back(line);
    if (script->IsOpen())
      script->PeerClose();
  }
  // 60 s: 3.1 and 3.1.1 a moment apart, then 6 s until 3.1 again.
  ASSERT_EQ(versions.size(), 20u);
  for (std::size_t i = 0; i < versions.size(); ++i)
    EXPECT_EQ(versions[i], i % 2 == 0 ? "Connect MQIsdp 3" : "Connect MQTT 4") << i;
}

TEST_F(VersionTest, BothVersionsRefusedIsARefusal) {
  client.Activate(true);
  loop.Advance(100ms);
  // CONNACK code 1 to the 3.1 CONNECT triggers the 3.1.1 attempt at 200 ms.
  script->Deliver(Bytes("20 02 00 01"));
  loop.Advance(100ms);
  // The same code for 3.1.1 leaves no version to try, so it counts as a refusal.
  script->Deliver(Bytes("20 02 00 01"));
  loop.RunPending();
  EXPECT_EQ(Connects(), (Lines{"Connect MQIsdp 3", "Connect MQTT 4"}));
  EXPECT_EQ(events.back(), "200 mon The broker refused the connection; trying again in 1 minute");
  // From 200 ms the minute ends at 60200 ms, and because no version was ever accepted the next
  // attempt begins with 3.1 again.
  loop.Advance(60000ms);
  EXPECT_EQ(Connects(), Lines{"Connect MQIsdp 3"});
}

TEST_F(VersionTest, AFixedVersionIsNeverChanged) {
  for (const TMQTTProtocol protocol : {TMQTTProtocol::V31, TMQTTProtocol::V311}) {
    VersionHarness t;
    t.client.SetProtocol(protocol);
    const std::string expected =
        protocol == TMQTTProtocol::V311 ? "Connect MQTT 4" : "Connect MQIsdp 3";
    SCOPED_TRACE(expected);
    t.client.Activate(true);
    t.loop.Advance(100ms);
    t.script->PeerClose();
    // Closed at 100 ms, the client reconnects at 6100 ms in the same version; the loop then stands
    // at 6200 ms, where the refusal below is read.
    t.loop.Advance(6100ms);
    t.script->Deliver(Bytes("20 02 00 01"));
    t.loop.RunPending();
    EXPECT_EQ(t.Connects(), (Lines{expected, expected}));
    EXPECT_EQ(t.events.back(),
              "6200 mon The broker refused the connection; trying again in 1 minute");
  }
  // The first byte of a 3.1.1 CONNECT carries no flags.
  client.SetProtocol(TMQTTProtocol::V311);
  Connect();
  // A 3.1 CONNECT starts with 12, as the hex in mqtt_client_test shows, while 3.1.1 starts with
  // 10.
  EXPECT_EQ(SentHex().substr(0, 2), "10");
}

TEST_F(VersionTest, ProtocolSettingValues) {
  // Surrounding spaces are ignored, but anything not exactly 3.1 or 3.1.1 after that, including
  // empty text, a bare major number or trailing characters, falls back to Auto.
  const std::pair<std::u16string, TMQTTProtocol> rows[] = {
      {u"3.1", TMQTTProtocol::V31},    {u" 3.1.1 ", TMQTTProtocol::V311},
      {u"auto", TMQTTProtocol::Auto},  {u"", TMQTTProtocol::Auto},
      {u"3", TMQTTProtocol::Auto},     {u"5", TMQTTProtocol::Auto},
      {u"3.1.1x", TMQTTProtocol::Auto}};
  for (const auto &[text, protocol] : rows)
    EXPECT_EQ(marquo::ParseProtocol(text), protocol) << Utf16ToUtf8(text);
}

TEST_F(VersionTest, RefusalPauseDoublesUpToHalfAnHourAndAcceptanceResetsIt) {
  using std::chrono::minutes;
  Connect();
  // Drops the CONNECT so later looks at the sent record start clean.
  Sent();
  Lines waits;
  // Doubling from 1 minute gives 1, 2, 4, 8, 16; the next value, 32, is capped to 30 and stays
  // there.
  for (const int pause : {1, 2, 4, 8, 16, 30, 30}) {
    // Code 5 is not authorised; each refusal answers the CONNECT of the attempt the previous round
    // reopened.
    script->Deliver(Bytes("20 02 00 05"));
    loop.RunPending();
    waits.push_back(events.back().substr(events.back().find(" mon ") + 5));
    // The connection stays closed for the whole pause and reopens exactly when it ends.
    loop.Advance(minutes(pause) - 1ms);
    EXPECT_FALSE(script->IsOpen()) << pause;
    loop.Advance(1ms);
    EXPECT_TRUE(script->IsOpen()) << pause;
  }
  EXPECT_EQ(waits.front(), "The broker refused the connection; trying again in 1 minute");
  EXPECT_EQ(waits.back(), "The broker refused the connection; trying again in 30 minutes");
  script->Deliver(Bytes(kConnAckAccepted));
  loop.RunPending();
  ASSERT_TRUE(client.Online());
  script->PeerClose();
  loop.Advance(6000ms);
  // Code 4 after an accepted connection gets the first pause again, showing the acceptance reset
  // the doubling.
  script->Deliver(Bytes("20 02 00 04"));
  loop.RunPending();
  EXPECT_EQ(events.back().substr(events.back().find(" mon ") + 5),
            "The broker refused the connection; trying again in 1 minute");
}

TEST_F(VersionTest, BrokerFaultsCloseIn311AndAreReadAsBeforeIn31) {
  // Each row names a fault (What), the bytes that carry it (Input) and whether an accepted CONNACK
  // must come first (Prefix).
  for (const ViolationRow &row : marquo::test::ViolationRows()) {
    SCOPED_TRACE(row.What);
    for (const TMQTTProtocol protocol : {TMQTTProtocol::V311, TMQTTProtocol::V31}) {
      Rig rig;
      Lines texts;
      rig.client.OnMon = [&](TComponent &, const std::u16string &aStr) {
        texts.push_back(Utf16ToUtf8(aStr));
      };
      rig.client.SetProtocol(protocol);
      rig.client.Activate(true);
      rig.loop.Advance(100ms);
      if (row.Prefix)
        rig.script->Deliver(Bytes(kConnAckAccepted));
      rig.script->Deliver(Bytes(row.Input));
      rig.loop.RunPending();
      const std::string text =
          "Protocol violation by the broker: " + std::string(row.What) + "; closing the connection";
      // Exact match on the whole monitor line, so a differently worded report counts as not told.
      const bool told = std::find(texts.begin(), texts.end(), text) != texts.end();
      if (protocol == TMQTTProtocol::V311) {
        EXPECT_TRUE(told) << "3.1.1";
        EXPECT_FALSE(rig.script->IsOpen()) << "3.1.1";
        // Closed at 100 ms, the usual 6 s wait gives the second open at 6100 ms.
        rig.loop.Advance(6000ms);
        EXPECT_EQ(rig.script->Opens, 2) << "3.1.1: the usual reconnection";
      } else {
        EXPECT_FALSE(told) << "3.1";
        EXPECT_TRUE(rig.script->IsOpen()) << "3.1";
      }
    }
  }
}

TEST_F(VersionTest, ARefusedSubscriptionIsToldAndAskedForAgainAtTheNextConnection) {
  client.SetAutoSubscribe(true);
  GoOnline();
  TStringList topics{{u"voice/a", 1}, {u"voice/b", 2}};
  client.Subscribe(topics); // id 1
  EXPECT_EQ(Sent(), Lines{"Subscribe id=1 voice/a:1 voice/b:2"});
  events.clear();
  // SUBACK for id 1 grants QoS 1 to voice/a and returns 0x80, the failure code, for voice/b; only
  // the refused filter is reported and the identifier is released.
  script->Deliver(Bytes("90 04 00 01 01 80"));
  loop.RunPending();
  EXPECT_EQ(events, (Lines{"100 mon Subscription to voice/b refused by the broker",
                           "100 mon Message 1 disposed of."}));
  EXPECT_TRUE(client.Online());
  script->PeerClose();
  loop.Advance(6000ms);
  script->Deliver(Bytes(kConnAckAccepted));
  loop.RunPending();
  const Lines sent = Sent();
  // Searched rather than compared in full, since auto subscribe also renews the other recorded
  // filters in an order not checked here.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "Subscribe id=3 voice/b:2"), sent.end())
      << "the refused filter is asked for again with the QoS it wanted";
}

TEST_F(VersionTest, ABrokerThatDoesNotReadIsLeftOnceTheUnsentBytesPassTheBound) {
  GoOnline();
  // With no room to send, every PUBACK the client owes stays in its own unsent buffer.
  script->SendRoom = 0; // the broker reads nothing more
  // QoS 1 messages, each asking for a PUBACK the system cannot take.
  const std::string publish = Bytes("32 05 00 01 61 00 01");
  std::string flood;
  for (int i = 0; i < 1000; ++i)
    flood += publish;
  std::size_t peak = 0;
  // Each round owes 1000 four-byte PUBACKs, 4000 bytes; the loop stops as soon as the client
  // closes, and 400 rounds bound it.
  for (int round = 0; round < 400 && script->IsOpen(); ++round) {
    script->Deliver(flood);
    loop.RunPending();
    // Sampled after every round, so the test sees whether the buffer ever outgrew the bound before
    // the close.
    peak = std::max(peak, client.Link.BufferedBytes());
  }
  EXPECT_FALSE(script->IsOpen());
  EXPECT_LE(peak, marquo::kMaxUnsentBytes);
  // RunPending leaves the clock at 100 ms, so the single report carries that time.
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "100 mon the broker does not read what we send; closing the connection"),
            1);
  loop.Advance(6000ms);
  EXPECT_EQ(script->Opens, 2) << "the usual reconnection";
}

TEST_F(VersionTest, CheckConnectionPingsAnOnlineClientAndHurriesAnOfflineOne) {
  GoOnline();
  client.CheckConnection();
  EXPECT_EQ(Sent(), Lines{"Ping"});
  // The PING went at 100 ms, so its 5 s deadline ends at 5100 ms.
  loop.Advance(4999ms);
  EXPECT_TRUE(script->IsOpen());
  loop.Advance(1ms);
  EXPECT_FALSE(script->IsOpen()) << "no answer in 5 s";
  // The hurried attempt follows the close by 100 ms rather than the usual 6 s.
  loop.Advance(100ms);
  EXPECT_EQ(script->Opens, 2) << "the next attempt at once";
  EXPECT_EQ(events[0], "100 mon Checking the connection: the broker must answer within 5 seconds");
  EXPECT_EQ(events[1],
            "5100 mon No answer from the broker within 5 seconds; closing the connection");

  // Answered: the connection stays.
  script->Deliver(Bytes(kConnAckAccepted));
  loop.RunPending();
  Sent();
  client.CheckConnection();
  EXPECT_EQ(Sent(), Lines{"Ping"});
  // A PINGRESP inside the 5 s deadline; the 6 s advance then passes that deadline with the
  // connection kept.
  script->Deliver(Bytes("D0 00"));
  loop.Advance(6000ms);
  EXPECT_TRUE(client.Online());

  // Offline and waiting for the next attempt: it comes at once.
  script->ConnectResult = 10061;
  // After this close the reconnection would wait the usual 6 s, so Opens is still 2 just below.
  script->PeerClose();
  loop.RunPending();
  EXPECT_EQ(script->Opens, 2);
  // Offline, CheckConnection brings the pending attempt forward to 100 ms from now.
  client.CheckConnection();
  loop.Advance(100ms);
  EXPECT_EQ(script->Opens, 3);
}

} // namespace

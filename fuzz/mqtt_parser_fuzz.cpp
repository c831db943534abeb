// libFuzzer target for the MQTT receive parser, which reads bytes straight
// from the network.
//
// Input: the first byte picks the version (its high bit: MQTT 3.1.1, else
// 3.1) and a chunk size (its low seven bits + 1), the rest is the byte
// stream. The stream is parsed once whole and once in chunks of that size;
// both runs must raise the same events, since a connection may deliver the
// bytes in any pieces. Both runs are repeated without an OnHeader handler,
// which lets whole PUBLISH packets take the parser's one-step path; they
// must raise the same events but for the header lines. Handlers answer from
// inside their events, as the
// client does. In 3.1.1 nothing the standard forbids may reach an event (a
// topic that is not UTF-8 or holds U+0000 or a wildcard, identifier 0, a
// SUBACK code of its own), and a violation is raised once, as the last
// event. After each run, Reset must give a parser that decodes the next
// packet as a fresh one does. Any difference aborts the run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.hpp"
#include "mqtt/mqtt_parser.hpp"

namespace {

using namespace marquo;

void Check(bool aCondition) {
  if (!aCondition)
    __builtin_trap();
}

std::string Num(std::uint64_t aValue) { return std::to_string(aValue); }

bool Strict(const TMQTTParser &aParser) { return aParser.Version() == TMQTTVersion::mv311; }

// Assigns a handler to every event that records it in aLog; OnHeader only
// when aHeaders.
void Record(TMQTTParser &aParser, std::vector<std::string> &aLog, bool aHeaders) {
  aParser.OnSend = [&aLog](std::uint16_t anID, std::int32_t aRetry, TMemoryStream &aStream) {
    Check(aRetry == 0 && aStream.Position() == aStream.Size());
    aLog.push_back("Send " + Num(anID) + " " + aStream.Bytes());
  };
  if (aHeaders)
    aParser.OnHeader = [&aLog](TMQTTMessageType t, bool dup, TMQTTQOSType qos, bool retain) {
      aLog.push_back("Header " + Num(static_cast<unsigned>(t)) + Num(dup) +
                     Num(static_cast<unsigned>(qos)) + Num(retain));
    };
  aParser.OnPing = [&aLog] { aLog.push_back("Ping"); };
  aParser.OnPingResp = [&aLog] { aLog.push_back("PingResp"); };
  aParser.OnDisconnect = [&aLog] { aLog.push_back("Disconnect"); };
  aParser.OnBrokenStream = [&aLog] { aLog.push_back("BrokenStream"); };
  aParser.OnViolation = [&aLog, &aParser](const std::string &what) {
    Check(Strict(aParser) && !what.empty());
    aLog.push_back("Violation " + what);
  };
  aParser.OnConnAck = [&aLog](std::uint8_t code) { aLog.push_back("ConnAck " + Num(code)); };
  aParser.OnPublish = [&aLog, &aParser](std::uint16_t id, std::string_view topic,
                                        std::string_view message) {
    const TMQTTQOSType qos = aParser.RxQos;
    Check(id == 0 || qos == TMQTTQOSType::qtAT_LEAST_ONCE || qos == TMQTTQOSType::qtEXACTLY_ONCE);
    if (Strict(aParser)) {
      Check(!topic.empty() && IsValidUtf8(topic) &&
            topic.find_first_of(std::string_view("+#\0", 3)) == std::string::npos);
      Check(qos != TMQTTQOSType::qtReserved3 && (qos == TMQTTQOSType::qtAT_MOST_ONCE || id != 0));
    }
    aLog.push_back("Publish " + Num(id) + " " + Num(topic.size()) + std::string(topic) +
                   std::string(message));
    if (qos == TMQTTQOSType::qtAT_LEAST_ONCE)
      aParser.SendPubAck(id);
    else if (qos == TMQTTQOSType::qtEXACTLY_ONCE)
      aParser.SendPubRec(id);
  };
  const auto idEvent = [&aLog, &aParser](const char *aName) -> TMQTTIDEvent {
    return [&aLog, &aParser, aName](std::uint16_t id) {
      Check(!Strict(aParser) || id != 0);
      aLog.push_back(aName + Num(id));
    };
  };
  aParser.OnPubAck = idEvent("PubAck ");
  aParser.OnPubRec = idEvent("PubRec ");
  aParser.OnPubComp = idEvent("PubComp ");
  aParser.OnUnsubAck = idEvent("UnsubAck ");
  aParser.OnPubRel = [&aLog, &aParser](std::uint16_t id) {
    Check(!Strict(aParser) || id != 0);
    aLog.push_back("PubRel " + Num(id));
    aParser.SendPubComp(id);
  };
  aParser.OnSubAck = [&aLog, &aParser](std::uint16_t id, std::span<const TMQTTQOSType> qoss) {
    std::string line = "SubAck " + Num(id);
    Check(!Strict(aParser) || (id != 0 && !qoss.empty()));
    for (TMQTTQOSType qos : qoss) {
      const unsigned code = static_cast<unsigned>(qos);
      Check(code <= (Strict(aParser) ? 2U : 3U) || code == kSubscriptionRefused);
      line += Num(static_cast<unsigned>(qos));
    }
    aLog.push_back(line);
  };
  aParser.OnSubscribe = [&aLog, &aParser](std::uint16_t id, const TStringList &topics) {
    std::string line = "Subscribe " + Num(id);
    std::vector<TMQTTQOSType> granted;
    for (const TStringListItem &item : topics) {
      Check(item.Value >= 0 && item.Value <= 3);
      line += " " + Utf16ToUtf8(item.Text) + Num(static_cast<std::uint64_t>(item.Value));
      granted.push_back(static_cast<TMQTTQOSType>(item.Value));
    }
    aLog.push_back(line);
    aParser.SendSubAck(id, granted);
  };
  aParser.OnUnsubscribe = [&aLog, &aParser](std::uint16_t id, const TStringList &topics) {
    std::string line = "Unsubscribe " + Num(id);
    for (const TStringListItem &item : topics)
      line += " " + Utf16ToUtf8(item.Text);
    aLog.push_back(line);
    aParser.SendUnsubAck(id);
  };
  aParser.OnSetWill = [&aLog](const std::string &topic, const std::string &message,
                              TMQTTQOSType qos, bool retain) {
    aLog.push_back("SetWill " + Num(topic.size()) + topic + message +
                   Num(static_cast<unsigned>(qos)) + Num(retain));
  };
  const auto connect = [&aLog, &aParser](const char *aName) -> TMQTTConnectEvent {
    return
        [&aLog, &aParser, aName](const std::string &protocol, std::uint8_t version,
                                 const std::string &clientID, const std::string &userName,
                                 const std::string &password, std::uint16_t keepAlive, bool clean) {
          aLog.push_back(aName + Num(protocol.size()) + protocol + Num(version) + " " +
                         Num(clientID.size()) + clientID + " " + Num(userName.size()) + userName +
                         " " + Num(password.size()) + password + Num(keepAlive) + Num(clean));
          aParser.SendConnAck(0);
        };
  };
  aParser.OnConnect = connect("Connect ");
  aParser.OnBrokerConnect = connect("BrokerConnect ");
}

std::vector<std::string> Run(std::string_view aInput, std::size_t aChunk, TMQTTVersion aVersion,
                             bool aHeaders) {
  std::vector<std::string> log;
  TMQTTParser parser;
  parser.SetVersion(aVersion);
  Record(parser, log, aHeaders);
  for (std::size_t at = 0; at < aInput.size(); at += aChunk)
    parser.Parse(aInput.substr(at, aChunk));
  for (std::size_t i = 0; i < log.size(); ++i)
    Check(log[i].rfind("Violation ", 0) != 0 || i + 1 == log.size());

  // Whatever state the stream left behind, Reset starts over cleanly; in
  // 3.1.1 the broker's first packet is its CONNACK.
  parser.Reset();
  std::vector<std::string> after;
  Record(parser, after, true);
  parser.Parse(std::string_view("\x20\x02\x00\x00\xD0\x00", 6));
  Check(after.size() == 4 && after[1] == "ConnAck 0" && after[3] == "PingResp");
  return log;
}

std::vector<std::string> WithoutHeaders(std::vector<std::string> aLog) {
  std::erase_if(aLog, [](const std::string &aLine) { return aLine.rfind("Header ", 0) == 0; });
  return aLog;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *aData, std::size_t aSize) {
  if (aSize == 0)
    return 0;
  const std::size_t chunk = static_cast<std::size_t>(aData[0] & 0x7F) + 1;
  const TMQTTVersion version = (aData[0] & 0x80) != 0 ? TMQTTVersion::mv311 : TMQTTVersion::mv31;
  const std::string_view input(reinterpret_cast<const char *>(aData + 1), aSize - 1);
  const std::vector<std::string> whole = Run(input, input.size() + 1, version, true);
  Check(whole == Run(input, chunk, version, true));
  const std::vector<std::string> events = WithoutHeaders(whole);
  Check(events == Run(input, input.size() + 1, version, false));
  Check(events == Run(input, chunk, version, false));
  return 0;
}

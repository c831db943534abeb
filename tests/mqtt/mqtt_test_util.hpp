// Helpers shared by the codec tests: hexadecimal byte strings and a recorder
// that turns every event a parser raises into one line of text.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.hpp"
#include "mqtt/mqtt_parser.hpp"

namespace marquo::test {

// "90 03 00 01" -> the four bytes; blanks between bytes are ignored.
inline std::string Bytes(std::string_view aHex) {
  // Pairs of hex digits become one byte each, high digit first.
  std::string bytes;
  // Holds the first digit of a pair, or -1 while none is waiting. Blanks are skipped even inside a
  // pair, so "9 0" still gives 0x90.
  int high = -1;
  for (char c : aHex) {
    if (c == ' ')
      continue;
    // The cast to unsigned char keeps isxdigit defined for chars with the top bit set.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw std::invalid_argument("not hexadecimal");
    // Letters of either case map to 10–15, e.g. 'c' becomes 'C' - 'A' + 10 = 12.
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      // For example "9" then "A" gives 9 × 16 + 10 = 154, the byte 0x9A.
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  // A dangling single digit throws rather than being dropped.
  if (high >= 0)
    throw std::invalid_argument("odd number of digits");
  return bytes;
}

// The bytes as "90 03 00 01", for readable failure messages.
inline std::string Hex(std::string_view aBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : aBytes) {
    if (!text.empty())
      text += ' ';
    // The high nibble comes first: 0x9A gives '9' then 'A'. The loop reads each byte as unsigned
    // char, so the shift never sees a negative value.
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0F];
  }
  return text;
}

// Bools passed here convert to 0 or 1, which gives texts like "dup=1".
inline std::string Num(unsigned aValue) { return std::to_string(aValue); }

// A broker's packet that MQTT 3.1.1 forbids a client to accept, and the
// fault the codec names. Input follows an accepted CONNACK unless the row
// is about the CONNACK itself (Prefix false).
struct ViolationRow {
  // Hex text in the form Bytes accepts.
  const char *Input; // hex
  // The exact text the parser must pass to OnViolation.
  const char *What;
  bool Prefix = true;
};

// A function-local static, built once on the first call and returned by reference, so every caller
// shares one vector.
inline const std::vector<ViolationRow> &ViolationRows() {
  static const std::vector<ViolationRow> rows = {
      {"00 00", "type 0, a packet a broker never sends"},
      {"10 00", "CONNECT, a packet a broker never sends"},
      {"82 05 00 01 00 01 61", "SUBSCRIBE, a packet a broker never sends"},
      {"A2 00", "UNSUBSCRIBE, a packet a broker never sends"},
      {"C0 00", "PINGREQ, a packet a broker never sends"},
      {"E0 00", "DISCONNECT, a packet a broker never sends"},
      {"F0 00", "type 15, a packet a broker never sends"},
      {"41 02 00 01", "PUBACK with header flags 0x1 instead of 0x0"},
      {"60 02 00 01", "PUBREL with header flags 0x0 instead of 0x2"},
      {"6A 02 00 01", "PUBREL with header flags 0xA instead of 0x2"},
      {"D8 00", "PINGRESP with header flags 0x8 instead of 0x0"},
      {"92 03 00 01 00", "SUBACK with header flags 0x2 instead of 0x0"},
      {"36 05 00 01 61 00 01", "PUBLISH with QoS 3"},
      {"38 03 00 01 61", "PUBLISH with DUP at QoS 0"},
      {"40 03 00 01 00", "PUBACK of remaining length 3 instead of 2"},
      {"70 01 00", "PUBCOMP of remaining length 1 instead of 2"},
      {"D0 01 00", "PINGRESP of remaining length 1 instead of 0"},
      {"20 03 00 00 00", "CONNACK of remaining length 3 instead of 2", false},
      {"40 02 00 00", "PUBACK with packet identifier 0"},
      {"50 02 00 00", "PUBREC with packet identifier 0"},
      {"62 02 00 00", "PUBREL with packet identifier 0"},
      {"B0 02 00 00", "UNSUBACK with packet identifier 0"},
      {"90 03 00 00 01", "SUBACK with packet identifier 0"},
      {"32 05 00 01 61 00 00", "PUBLISH with packet identifier 0"},
      {"30 03 00 01 61", "PUBLISH before the CONNACK", false},
      {"D0 00", "PINGRESP before the CONNACK", false},
      {"20 02 00 00", "a second CONNACK"},
      {"20 02 02 00", "CONNACK with reserved flags 0x2", false},
      {"30 03 00 01 FF", "PUBLISH whose topic is not UTF-8"},
      {"30 04 00 02 ED A0", "PUBLISH whose topic is not UTF-8"},
      {"30 03 00 01 00", "PUBLISH whose topic holds U+0000"},
      {"30 05 00 03 61 2F 23", "PUBLISH whose topic holds a wildcard"},
      {"30 05 00 03 61 2B 62", "PUBLISH whose topic holds a wildcard"},
      {"30 02 00 00", "PUBLISH with an empty topic"},
      {"30 01 00", "PUBLISH too short for its topic"},
      {"30 04 00 05 61 62", "PUBLISH too short for its topic"},
      {"32 04 00 01 61 00", "PUBLISH too short for its topic"},
      {"90 03 00 01 03", "SUBACK with return code 0x3"},
      {"90 02 00 01", "SUBACK without a return code"},
  };
  return rows;
}

// Assigns every receive event of aParser and appends one line per event to
// Lines. Publish lines also show RxQos and RxRetain as they are during the
// event, because the client reads them there.
class EventRecorder {
public:
  // Replaces every receive handler aParser had before. The lambdas capture this, and one also
  // captures aParser, so the recorder must stay alive and in place for as long as the parser can
  // raise events.
  explicit EventRecorder(TMQTTParser &aParser) {
    // Every event is preceded by one Header line holding the four header fields as decoded.
    aParser.OnHeader = [this](TMQTTMessageType t, bool dup, TMQTTQOSType qos, bool retain) {
      Lines.push_back("Header " + std::string(MessageTypeName(t)) + " dup=" + Num(dup) +
                      " qos=" + Num(static_cast<unsigned>(qos)) + " retain=" + Num(retain));
    };
    aParser.OnPing = [this] { Lines.push_back("Ping"); };
    aParser.OnPingResp = [this] { Lines.push_back("PingResp"); };
    aParser.OnDisconnect = [this] { Lines.push_back("Disconnect"); };
    aParser.OnBrokenStream = [this] { Lines.push_back("BrokenStream"); };
    aParser.OnViolation = [this](const std::string &what) { Lines.push_back("Violation " + what); };
    aParser.OnConnAck = [this](std::uint8_t code) { Lines.push_back("ConnAck " + Num(code)); };
    aParser.OnPubAck = [this](std::uint16_t id) { Lines.push_back("PubAck " + Num(id)); };
    aParser.OnPubRec = [this](std::uint16_t id) { Lines.push_back("PubRec " + Num(id)); };
    aParser.OnPubRel = [this](std::uint16_t id) { Lines.push_back("PubRel " + Num(id)); };
    aParser.OnPubComp = [this](std::uint16_t id) { Lines.push_back("PubComp " + Num(id)); };
    aParser.OnUnsubAck = [this](std::uint16_t id) { Lines.push_back("UnsubAck " + Num(id)); };
    // aParser is captured so that RxQos and RxRetain are read during the event and not after Parse
    // returns.
    aParser.OnPublish = [this, &aParser](std::uint16_t id, std::string_view topic,
                                         std::string_view message) {
      Lines.push_back("Publish id=" + Num(id) + " topic=" + std::string(topic) + " message=" +
                      std::string(message) + " rxqos=" + Num(static_cast<unsigned>(aParser.RxQos)) +
                      " rxretain=" + Num(aParser.RxRetain));
    };
    // Entries are joined with commas, e.g. {1, 2, 3} gives "qoss=1,2,3", and an empty span gives
    // "qoss=" with nothing after it.
    aParser.OnSubAck = [this](std::uint16_t id, std::span<const TMQTTQOSType> qoss) {
      std::string line = "SubAck id=" + Num(id) + " qoss=";
      for (std::size_t i = 0; i < qoss.size(); ++i)
        line += (i ? "," : "") + Num(static_cast<unsigned>(qoss[i]));
      Lines.push_back(line);
    };
    // Each topic's UTF-16 text becomes UTF-8 and is followed by its Value after a colon, e.g.
    // "a/b:2".
    aParser.OnSubscribe = [this](std::uint16_t id, const TStringList &topics) {
      std::string line = "Subscribe id=" + Num(id);
      for (const TStringListItem &item : topics)
        line += " " + Utf16ToUtf8(item.Text) + ":" + std::to_string(item.Value);
      Lines.push_back(line);
    };
    aParser.OnUnsubscribe = [this](std::uint16_t id, const TStringList &topics) {
      std::string line = "Unsubscribe id=" + Num(id);
      for (const TStringListItem &item : topics)
        line += " " + Utf16ToUtf8(item.Text) + ":" + std::to_string(item.Value);
      Lines.push_back(line);
    };
    aParser.OnSetWill = [this](const std::string &topic, const std::string &message,
                               TMQTTQOSType qos, bool retain) {
      Lines.push_back("SetWill topic=" + topic + " message=" + message +
                      " qos=" + Num(static_cast<unsigned>(qos)) + " retain=" + Num(retain));
    };
    // CONNECT and broker CONNECT share one formatter; only the leading word differs.
    aParser.OnConnect = Connect("Connect");
    aParser.OnBrokerConnect = Connect("BrokerConnect");
  }

  // Public so tests can compare it directly with an expected vector.
  std::vector<std::string> Lines;

private:
  // aName is captured by value because the returned handler outlives this call.
  TMQTTConnectEvent Connect(std::string aName) {
    return [this, aName](const std::string &protocol, std::uint8_t version,
                         const std::string &clientID, const std::string &userName,
                         const std::string &password, std::uint16_t keepAlive, bool clean) {
      Lines.push_back(aName + " " + protocol + " " + Num(version) + " client=" + clientID +
                      " user=" + userName + " password=" + password +
                      " keepalive=" + Num(keepAlive) + " clean=" + Num(clean));
    };
  }
};

} // namespace marquo::test

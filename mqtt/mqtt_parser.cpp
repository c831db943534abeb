#include "mqtt/mqtt_parser.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/utf.hpp"
#include "mqtt/mqtt_wire.hpp"

namespace marquo {
namespace {

using enum TMQTTMessageType;
using enum TMQTTQOSType;

// The protocol name CONNECT announces for a version; its level is the
// version's ordinal.
std::string_view ProtocolName(TMQTTVersion aVersion) {
  return aVersion == TMQTTVersion::mv311 ? "MQTT" : "MQIsdp";
}
// The weight of the fourth remaining-length byte; a fourth byte that still
// announces another one makes the length unreadable.
constexpr std::int32_t kLastLengthMult = 128 * 128 * 128;

// Events are called through a copy, so a handler that reassigns or clears
// the event it is running from does not destroy the function being run.
template <typename Event, typename... Args> void Raise(const Event &anEvent, Args &&...anArgs) {
  if (anEvent) {
    Event handler = anEvent;
    handler(std::forward<Args>(anArgs)...);
  }
}

// Empties aBytes and gives its storage back; clear() and assigning an empty
// string both may keep it.
void Release(std::string &aBytes) { std::string().swap(aBytes); }

bool HasIdentifier(TMQTTQOSType aQos) { return aQos == qtAT_LEAST_ONCE || aQos == qtEXACTLY_ONCE; }

void WriteIdentifier(TMemoryStream &aStream, std::uint16_t anID) {
  StreamWriteByte(aStream, static_cast<std::uint8_t>(anID >> 8));
  StreamWriteByte(aStream, static_cast<std::uint8_t>(anID & 0xFF));
}

// The packet names the violation texts use.
std::string PacketName(TMQTTMessageType aType) {
  static constexpr std::string_view kNames[] = {"type 0",    "CONNECT",  "CONNACK",     "PUBLISH",
                                                "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                                "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                                "PINGREQ",   "PINGRESP", "DISCONNECT",  "type 15"};
  return std::string(kNames[static_cast<unsigned>(aType) & 0x0F]);
}

std::string Hex(unsigned aValue) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  if (aValue > 0x0F)
    text += kDigits[(aValue >> 4) & 0x0F];
  text += kDigits[aValue & 0x0F];
  return text;
}

// Two bytes at anAt, high byte first.
unsigned Word(std::string_view aBytes, std::size_t anAt) {
  return static_cast<unsigned>(static_cast<std::uint8_t>(aBytes[anAt])) << 8 |
         static_cast<std::uint8_t>(aBytes[anAt + 1]);
}

// The body size a packet kind must have, or -1 when its size varies. Type 15
// has no body this program can use, so any size of it is skipped.
std::int32_t FixedBodySize(TMQTTMessageType aType) {
  switch (aType) {
  case mtCONNACK:
  case mtPUBACK:
  case mtPUBREC:
  case mtPUBREL:
  case mtPUBCOMP:
  case mtUNSUBACK:
    return 2;
  case mtPINGREQ:
  case mtPINGRESP:
  case mtDISCONNECT:
    return 0;
  case mtReserved15:
    return -2; // matches no announced length
  default:
    return -1;
  }
}

// True when aText keeps its characters inside the string object itself (the
// short-string buffer): they move with the object instead of staying where
// a view points.
bool StoredInside(const std::string &aText) {
  const std::less<const void *> before;
  const void *data = aText.data();
  const void *first = &aText;
  const void *end = reinterpret_cast<const char *>(&aText) + sizeof(aText);
  return !before(data, first) && before(data, end);
}

std::uint16_t ReadIdentifier(TMemoryStream &aStream) {
  const std::uint16_t high = StreamReadByte(aStream);
  return static_cast<std::uint16_t>(high << 8 | StreamReadByte(aStream));
}

} // namespace

TMQTTParser::TMQTTParser() {
  SetKeepAlive(10);
  // A fresh parser has received nothing yet, so its countdown starts at 0.
  FKeepAliveCount = 0;
}

void TMQTTParser::SetKeepAlive(std::uint16_t Value) {
  FKeepAlive = Value;
  ReloadKeepAlive();
}

void TMQTTParser::SetWill(std::string_view aTopic, std::string_view aMessage, TMQTTQOSType aQos,
                          bool aRetain) {
  WillTopic = aTopic;
  WillMessage = aMessage;
  WillQos = aQos;
  WillRetain = aRetain;
  FWillFlag = !aTopic.empty() && !aMessage.empty();
}

// ---- builders ---------------------------------------------------------------

void TMQTTParser::RaiseSend(std::uint16_t anID) { Raise(OnSend, anID, std::int32_t{0}, FTxStream); }

bool TMQTTParser::FinishPacket(const TMQTTHeader &aHeader, std::string_view aVariable,
                               std::uint16_t anID) {
  if (aVariable.size() > kMaxRemainingLength)
    return false;
  FTxStream.Clear();
  StreamWriteHeader(FTxStream, aHeader.MsgType, aHeader.Dup, aHeader.Qos, aHeader.Retain);
  StreamWriteLength(FTxStream, static_cast<std::uint32_t>(aVariable.size()));
  FTxStream.Write(aVariable);
  RaiseSend(anID);
  return true;
}

void TMQTTParser::BuildConnect(TMQTTMessageType aType, std::string_view aClientID,
                               std::string_view aUsername, std::string_view aPassword,
                               std::uint16_t aKeepAlive) {
  // MQTT 3.1.1 allows a password only with a user name; a broker would
  // close the connection on the packet.
  if (FVersion == TMQTTVersion::mv311 && aUsername.empty())
    aPassword = {};
  const std::string_view protocol = ProtocolName(FVersion);
  // Protocol name field, level, flags and keep-alive.
  const std::size_t headerSize = 2 + protocol.size() + 1 + 1 + 2;
  TMemoryStream payload;
  bool fits = StreamWriteString(payload, aClientID);
  if (FWillFlag)
    fits = fits && StreamWriteString(payload, WillTopic) && StreamWriteString(payload, WillMessage);
  if (!aUsername.empty())
    fits = fits && StreamWriteString(payload, aUsername);
  if (!aPassword.empty())
    fits = fits && StreamWriteString(payload, aPassword);
  if (!fits || payload.Size() > kMaxRemainingLength - headerSize)
    return;

  SetKeepAlive(aKeepAlive);
  std::uint8_t flags = 0;
  if (!aUsername.empty())
    flags |= 0x80;
  if (!aPassword.empty())
    flags |= 0x40;
  if (FWillFlag) {
    if (WillRetain)
      flags |= 0x20;
    flags |= static_cast<std::uint8_t>((static_cast<unsigned>(WillQos) & 0x03) << 3);
    flags |= 0x04;
  }
  if (Clean)
    flags |= 0x02;

  FTxStream.Clear();
  // In 3.1 CONNECT carries QoS 1 in its first byte (0x12, broker connect
  // 0x02): that is what the brokers this client talks to have always been
  // sent. MQTT 3.1.1 requires the flags to be 0 (0x10).
  const bool strict = FVersion == TMQTTVersion::mv311 && aType == mtCONNECT;
  StreamWriteHeader(FTxStream, aType, false, strict ? qtAT_MOST_ONCE : qtAT_LEAST_ONCE, false);
  StreamWriteLength(FTxStream, static_cast<std::uint32_t>(payload.Size() + headerSize));
  StreamWriteString(FTxStream, protocol);
  StreamWriteByte(FTxStream, static_cast<std::uint8_t>(FVersion));
  StreamWriteByte(FTxStream, flags);
  WriteIdentifier(FTxStream, aKeepAlive);
  FTxStream.Write(payload.Bytes());
  RaiseSend(0);
}

void TMQTTParser::SendConnect(std::string_view aClientID, std::string_view aUsername,
                              std::string_view aPassword, std::uint16_t aKeepAlive, bool) {
  BuildConnect(mtCONNECT, aClientID, aUsername, aPassword, aKeepAlive);
}

void TMQTTParser::SendBrokerConnect(std::string_view aClientID, std::string_view aUsername,
                                    std::string_view aPassword, std::uint16_t aKeepAlive, bool) {
  BuildConnect(mtBROKERCONNECT, aClientID, aUsername, aPassword, aKeepAlive);
}

void TMQTTParser::SendConnAck(std::uint8_t aCode) {
  const char body[] = {0, static_cast<char>(aCode)};
  FinishPacket({mtCONNACK, false, qtAT_MOST_ONCE, false}, std::string_view(body, 2), 0);
}

void TMQTTParser::SendPublish(std::uint16_t anID, std::string_view aTopic,
                              std::string_view aMessage, TMQTTQOSType aQOS, bool aDup,
                              bool aRetain) {
  TMemoryStream variable;
  if (!StreamWriteString(variable, aTopic))
    return;
  if (HasIdentifier(aQOS))
    WriteIdentifier(variable, anID);
  variable.Write(aMessage);
  FinishPacket({mtPUBLISH, aDup, aQOS, aRetain}, variable.Bytes(), anID);
}

void TMQTTParser::BuildIdPacket(const TMQTTHeader &aHeader, std::uint16_t anID) {
  TMemoryStream variable;
  WriteIdentifier(variable, anID);
  FinishPacket(aHeader, variable.Bytes(), anID);
}

void TMQTTParser::SendPubAck(std::uint16_t anID) {
  BuildIdPacket({mtPUBACK, false, qtAT_MOST_ONCE, false}, anID);
}

void TMQTTParser::SendPubRec(std::uint16_t anID) {
  BuildIdPacket({mtPUBREC, false, qtAT_MOST_ONCE, false}, anID);
}

void TMQTTParser::SendPubRel(std::uint16_t anID, bool aDup) {
  // MQTT 3.1.1 fixes PUBREL's flags at 0x2: a re-issue goes out unchanged.
  const bool dup = aDup && FVersion == TMQTTVersion::mv31;
  BuildIdPacket({mtPUBREL, dup, qtAT_LEAST_ONCE, false}, anID);
}

void TMQTTParser::SendPubComp(std::uint16_t anID) {
  BuildIdPacket({mtPUBCOMP, false, qtAT_MOST_ONCE, false}, anID);
}

void TMQTTParser::SendUnsubAck(std::uint16_t anID) {
  BuildIdPacket({mtUNSUBACK, false, qtAT_MOST_ONCE, false}, anID);
}

void TMQTTParser::SendSubscribe(std::uint16_t anID, std::string_view aTopic, TMQTTQOSType aQOS) {
  TMemoryStream variable;
  WriteIdentifier(variable, anID);
  if (!StreamWriteString(variable, aTopic))
    return;
  StreamWriteByte(variable, static_cast<std::uint8_t>(aQOS));
  FinishPacket({mtSUBSCRIBE, false, qtAT_LEAST_ONCE, false}, variable.Bytes(), anID);
}

void TMQTTParser::SendSubscribe(std::uint16_t anID, const TStringList &Topics) {
  TMemoryStream variable;
  WriteIdentifier(variable, anID);
  for (const TStringListItem &item : Topics) {
    if (!StreamWriteString(variable, Utf16ToUtf8(item.Text)))
      return;
    StreamWriteByte(variable, static_cast<std::uint8_t>(item.Value & 0x03));
  }
  FinishPacket({mtSUBSCRIBE, false, qtAT_LEAST_ONCE, false}, variable.Bytes(), anID);
}

void TMQTTParser::SendUnsubscribe(std::uint16_t anID, std::string_view aTopic) {
  TMemoryStream variable;
  WriteIdentifier(variable, anID);
  if (!StreamWriteString(variable, aTopic))
    return;
  FinishPacket({mtUNSUBSCRIBE, false, qtAT_LEAST_ONCE, false}, variable.Bytes(), anID);
}

void TMQTTParser::SendUnsubscribe(std::uint16_t anID, const TStringList &Topics) {
  TMemoryStream variable;
  WriteIdentifier(variable, anID);
  for (const TStringListItem &item : Topics) {
    if (!StreamWriteString(variable, Utf16ToUtf8(item.Text)))
      return;
  }
  FinishPacket({mtUNSUBSCRIBE, false, qtAT_LEAST_ONCE, false}, variable.Bytes(), anID);
}

void TMQTTParser::SendSubAck(std::uint16_t anID, std::span<const TMQTTQOSType> Qoss) {
  if (Qoss.size() > kMaxRemainingLength - 2)
    return;
  TMemoryStream variable;
  WriteIdentifier(variable, anID);
  for (TMQTTQOSType qos : Qoss)
    StreamWriteByte(variable, static_cast<std::uint8_t>(qos));
  FinishPacket({mtSUBACK, false, qtAT_MOST_ONCE, false}, variable.Bytes(), anID);
}

void TMQTTParser::SendPing() { FinishPacket({mtPINGREQ, false, qtAT_MOST_ONCE, false}, {}, 0); }

void TMQTTParser::SendPingResp() {
  FinishPacket({mtPINGRESP, false, qtAT_MOST_ONCE, false}, {}, 0);
}

void TMQTTParser::SendDisconnect() {
  FinishPacket({mtDISCONNECT, false, qtAT_MOST_ONCE, false}, {}, 0);
}

// ---- receiving --------------------------------------------------------------

TMQTTParser::TParseFrame::TParseFrame(TMQTTParser &aParser)
    : Parser(aParser), Outer(aParser.FFrame) {
  aParser.FFrame = this;
}

TMQTTParser::TParseFrame::~TParseFrame() {
  // A destroyed parser is not touched: its memory may already be reused.
  if (Destroyed)
    return;
  Parser.FFrame = Outer;
  // A handler that threw leaves its body unread from now on.
  if (Parser.FPinned == this)
    Parser.FPinned = nullptr;
}

TMQTTParser::~TMQTTParser() {
  // The body an event is reading goes to that event's Parse call, which
  // outlives this object.
  Unpin(false);
  for (TParseFrame *frame = FFrame; frame != nullptr; frame = frame->Outer)
    frame->Destroyed = true;
}

void TMQTTParser::Parse(std::string_view aStr) {
  TParseFrame frame(*this);
  // Called from a handler whose body lies in the backlog: the bytes below
  // may grow or overwrite it, so it is handed to that handler's call first.
  Unpin(true);
  // Called from a handler of a call that reads its caller's buffer: the
  // rest of that buffer arrived before aStr, so it becomes the backlog.
  if (frame.Outer != nullptr)
    KeepUnread(*frame.Outer);
  // Bytes left over from an earlier call come first; the new ones join them
  // so that they are read in the order they arrived.
  if (HasBacklog()) {
    FBacklog.append(aStr);
    aStr = {};
  }
  ParseInput(aStr, frame);
}

void TMQTTParser::Parse(TMemoryStream &aStream) {
  // The stream is marked as read before anything is parsed: a throwing
  // handler leaves the rest in the backlog, and the caller must not feed it
  // a second time.
  const std::string_view rest = std::string_view(aStream.Bytes()).substr(aStream.Position());
  aStream.Seek(aStream.Size());
  Parse(rest);
}

void TMQTTParser::ParseInput(std::string_view aInput, TParseFrame &aFrame) {
  // The body buffer lent to the event of a packet gathered across reads; it
  // lives here, so neither a handler that feeds, resets or destroys the
  // parser nor the next packet can change it while the event reads it.
  std::string gathered;
  for (;;) {
    // aInput is the caller's buffer and is read in place while the backlog
    // is empty; its unread rest moves into the backlog only when a handler
    // feeds the parser or throws.
    const bool fromBacklog = HasBacklog();
    const std::string_view bytes =
        fromBacklog ? std::string_view(FBacklog).substr(FBacklogPos) : aInput;
    if (bytes.empty())
      return;
    TRxEvent event = TRxEvent::kRxNone;
    std::string_view body;
    std::size_t used = 0;
    const bool whole = FRxState == kRxHeader && ScanWholePublish(bytes, used, body);
    if (whole)
      event = TRxEvent::kRxBodyEvent;
    else
      used = Scan(bytes, event, body, gathered);
    if (!fromBacklog) {
      aInput.remove_prefix(used);
    } else {
      FBacklogPos += used;
      const bool inPlace = event == TRxEvent::kRxBodyEvent && gathered.empty();
      if (inPlace && StoredInside(FBacklog)) {
        // A short backlog's bytes live inside the parser, so a view of them
        // would not outlive it; such a body is short enough to copy.
        gathered.assign(body);
        body = gathered;
      } else if (inPlace) {
        FPinned = &aFrame;
      } else {
        TrimBacklog();
      }
    }
    if (event == TRxEvent::kRxNone)
      continue;
    aFrame.Unread = aInput;
    try {
      // A whole PUBLISH in 3.1 has nothing left to check.
      if (whole && FVersion == TMQTTVersion::mv31)
        DecodePublish(body);
      else
        RaiseScanned(event, body, aFrame);
    } catch (...) {
      if (!aFrame.Destroyed)
        KeepUnread(aFrame);
      throw;
    }
    if (aFrame.Destroyed)
      return;
    // Empty when a handler fed or reset the parser meanwhile.
    aInput = std::exchange(aFrame.Unread, {});
    if (event == TRxEvent::kRxBodyEvent) {
      if (fromBacklog) {
        if (FPinned == &aFrame)
          FPinned = nullptr;
        TrimBacklog();
      }
      if (!gathered.empty())
        ReturnBodyBuffer(gathered);
      ReloadKeepAlive();
    }
  }
}

void TMQTTParser::RaiseScanned(TRxEvent anEvent, std::string_view aBody,
                               const TParseFrame &aFrame) {
  // Each event below may destroy the parser; nothing of it is touched
  // after the event.
  switch (anEvent) {
  case TRxEvent::kRxHeaderEvent:
    Raise(OnHeader, RxMsg, RxDup, RxQos, RxRetain);
    break;
  case TRxEvent::kRxEmptyPacket:
    if (RxMsg == mtPINGREQ)
      Raise(OnPing);
    else if (RxMsg == mtPINGRESP)
      Raise(OnPingResp);
    else
      Raise(OnDisconnect);
    break;
  case TRxEvent::kRxBrokenEvent:
    Raise(OnBrokenStream);
    break;
  case TRxEvent::kRxViolationEvent: {
    const std::string what = std::exchange(FViolation, std::string());
    Raise(OnViolation, what);
    break;
  }
  case TRxEvent::kRxBodyEvent:
    DecodeBody(aBody, aFrame);
    break;
  case TRxEvent::kRxNone:
    break;
  }
}

void TMQTTParser::KeepUnread(TParseFrame &aFrame) {
  // A call reads its caller's buffer only while the backlog holds nothing
  // unread, and the first call that feeds the parser from its handler takes
  // the rest, so the backlog is empty whenever aFrame has a rest.
  if (aFrame.Unread.empty())
    return;
  FBacklog.assign(aFrame.Unread);
  FBacklogPos = 0;
  aFrame.Unread = {};
}

std::size_t TMQTTParser::Scan(std::string_view aBytes, TRxEvent &anEvent, std::string_view &aBody,
                              std::string &aGathered) {
  // Each state change happens before the event it leads to, so whatever a
  // handler does (throw, Reset, build a packet) the next byte finds a
  // consistent state.
  std::size_t at = 0;
  while (at < aBytes.size()) {
    switch (FRxState) {
    case kRxHeader: {
      const TMQTTHeader header = SplitHeader(static_cast<std::uint8_t>(aBytes[at++]));
      RxMsg = header.MsgType;
      RxDup = header.Dup;
      RxQos = header.Qos;
      RxRetain = header.Retain;
      FRxState = kRxLength;
      FRxMult = 1;
      FRxVal = 0;
      if (FVersion == TMQTTVersion::mv311) {
        std::string what = HeaderViolation();
        if (RxMsg == mtCONNACK)
          FConnAckSeen = true;
        if (!what.empty()) {
          anEvent = EnterViolation(std::move(what));
          if (anEvent != TRxEvent::kRxNone)
            return at;
          break;
        }
      }
      if (OnHeader) {
        anEvent = TRxEvent::kRxHeaderEvent;
        return at;
      }
      break;
    }
    case kRxLength: {
      const std::uint8_t byte = static_cast<std::uint8_t>(aBytes[at++]);
      FRxVal += (byte & 0x7F) * FRxMult;
      if ((byte & 0x80) != 0) {
        if (FRxMult == kLastLengthMult) {
          anEvent = EnterBroken();
          if (anEvent != TRxEvent::kRxNone)
            return at;
          break;
        }
        FRxMult *= 128;
        break;
      }
      anEvent = StartBody();
      if (anEvent != TRxEvent::kRxNone)
        return at;
      break;
    }
    case kRxBody: {
      const std::size_t count = std::min(aBytes.size() - at, static_cast<std::size_t>(FRxVal));
      const std::string_view piece = aBytes.substr(at, count);
      at += count;
      FRxVal -= static_cast<std::int32_t>(count);
      if (FRxVal == 0 && FRxBody.empty()) {
        // The whole body came in this read: it is decoded where it lies.
        FRxState = kRxHeader;
        aBody = piece;
        anEvent = TRxEvent::kRxBodyEvent;
        return at;
      }
      AppendBody(piece);
      if (FRxVal == 0) {
        FRxState = kRxHeader;
        aGathered.swap(FRxBody);
        FRxBody.clear();
        aBody = aGathered;
        anEvent = TRxEvent::kRxBodyEvent;
        return at;
      }
      break;
    }
    case kRxSkip: {
      const std::size_t count = std::min(aBytes.size() - at, static_cast<std::size_t>(FRxVal));
      at += count;
      FRxVal -= static_cast<std::int32_t>(count);
      if (FRxVal == 0) {
        FRxState = kRxHeader;
        ReloadKeepAlive();
      }
      break;
    }
    default: // kRxBroken
      at = aBytes.size();
      break;
    }
  }
  return at;
}

inline bool TMQTTParser::ScanWholePublish(std::string_view aBytes, std::size_t &anAt,
                                          std::string_view &aBody) {
  const auto first = static_cast<std::uint8_t>(aBytes[anAt]);
  if (static_cast<TMQTTMessageType>(first >> 4) != mtPUBLISH || OnHeader)
    return false;
  const TMQTTHeader header = SplitHeader(first);
  std::size_t at = anAt + 1;
  std::int32_t length = 0;
  std::int32_t mult = 1;
  for (;;) {
    if (at == aBytes.size())
      return false;
    const auto byte = static_cast<std::uint8_t>(aBytes[at++]);
    length += (byte & 0x7F) * mult;
    if ((byte & 0x80) == 0)
      break;
    if (mult == kLastLengthMult)
      return false; // broken: the byte-wise reading says so
    mult *= 128;
  }
  // An empty PUBLISH, one over the limit and one not complete yet take the
  // byte-wise path, as does one that breaks a 3.1.1 rule of its header or
  // length (see HeaderViolation and LengthViolation).
  if (length == 0 || length > static_cast<std::int32_t>(kMaxReceiveLength) ||
      aBytes.size() - at < static_cast<std::size_t>(length))
    return false;
  if (FVersion == TMQTTVersion::mv311 &&
      (!FConnAckSeen || header.Qos == qtReserved3 || (header.Dup && header.Qos == qtAT_MOST_ONCE) ||
       length < (header.Qos == qtAT_MOST_ONCE ? 2 : 4)))
    return false;
  RxMsg = header.MsgType;
  RxDup = header.Dup;
  RxQos = header.Qos;
  RxRetain = header.Retain;
  FRxState = kRxHeader;
  FRxMult = mult;
  FRxVal = 0;
  FRxLength = length;
  ReloadKeepAlive();
  aBody = aBytes.substr(at, static_cast<std::size_t>(length));
  anAt = at + static_cast<std::size_t>(length);
  return true;
}

TMQTTParser::TRxEvent TMQTTParser::EnterBroken() {
  // Nothing after this can be found to start at a packet boundary, so every
  // further byte is ignored until the owner resets the parser.
  FRxState = kRxBroken;
  Release(FRxBody);
  return OnBrokenStream ? TRxEvent::kRxBrokenEvent : TRxEvent::kRxNone;
}

TMQTTParser::TRxEvent TMQTTParser::EnterViolation(std::string aWhat) {
  // The standard asks a client to close the connection on a violation, so
  // nothing after it is read; the owner resets the parser for the next one.
  FRxState = kRxBroken;
  Release(FRxBody);
  if (!OnViolation)
    return OnBrokenStream ? TRxEvent::kRxBrokenEvent : TRxEvent::kRxNone;
  FViolation = std::move(aWhat);
  return TRxEvent::kRxViolationEvent;
}

std::string TMQTTParser::HeaderViolation() const {
  const std::string name = PacketName(RxMsg);
  switch (RxMsg) {
  case mtBROKERCONNECT:
  case mtCONNECT:
  case mtSUBSCRIBE:
  case mtUNSUBSCRIBE:
  case mtPINGREQ:
  case mtDISCONNECT:
  case mtReserved15:
    return name + ", a packet a broker never sends";
  default:
    break;
  }
  if (RxMsg == mtPUBLISH) {
    if (RxQos == qtReserved3)
      return "PUBLISH with QoS 3";
    if (RxDup && RxQos == qtAT_MOST_ONCE)
      return "PUBLISH with DUP at QoS 0";
  } else {
    const unsigned flags =
        (RxDup ? 8U : 0U) | static_cast<unsigned>(RxQos) << 1 | (RxRetain ? 1U : 0U);
    const unsigned expected = RxMsg == mtPUBREL ? 2 : 0;
    if (flags != expected)
      return name + " with header flags " + Hex(flags) + " instead of " + Hex(expected);
  }
  if (RxMsg == mtCONNACK && FConnAckSeen)
    return "a second CONNACK";
  if (RxMsg != mtCONNACK && !FConnAckSeen)
    return name + " before the CONNACK";
  return {};
}

std::string TMQTTParser::LengthViolation() const {
  if (RxMsg == mtPUBLISH && FRxVal < (RxQos == qtAT_MOST_ONCE ? 2 : 4))
    return "PUBLISH too short for its topic";
  if (RxMsg == mtSUBACK && FRxVal < 3)
    return "SUBACK without a return code";
  // The kinds a broker never sends have been refused at their first byte,
  // so only those it may send reach this with a fixed size.
  const std::int32_t expected = FixedBodySize(RxMsg);
  if (expected >= 0 && FRxVal != expected)
    return PacketName(RxMsg) + " of remaining length " + std::to_string(FRxVal) + " instead of " +
           std::to_string(expected);
  return {};
}

std::string TMQTTParser::BodyViolation(std::string_view aBody) const {
  const std::string_view body = aBody;
  const std::string name = PacketName(RxMsg);
  switch (RxMsg) {
  case mtCONNACK: {
    const auto flags = static_cast<std::uint8_t>(body[0]);
    if ((flags & 0xFE) != 0)
      return "CONNACK with reserved flags " + Hex(flags);
    if ((flags & 0x01) != 0 && body[1] != 0)
      return "CONNACK with session present after a refusal";
    if ((flags & 0x01) != 0 && Clean)
      return "CONNACK with session present for a clean session";
    return {};
  }
  case mtPUBLISH: {
    const std::size_t topicSize = Word(body, 0);
    const std::size_t idSize = RxQos == qtAT_MOST_ONCE ? 0 : 2;
    if (2 + topicSize + idSize > body.size())
      return "PUBLISH too short for its topic";
    const std::string_view topic = body.substr(2, topicSize);
    if (topic.empty())
      return "PUBLISH with an empty topic";
    if (!IsValidUtf8(topic))
      return "PUBLISH whose topic is not UTF-8";
    if (topic.find('\0') != std::string_view::npos)
      return "PUBLISH whose topic holds U+0000";
    if (topic.find_first_of("+#") != std::string_view::npos)
      return "PUBLISH whose topic holds a wildcard";
    if (idSize != 0 && Word(body, 2 + topicSize) == 0)
      return "PUBLISH with packet identifier 0";
    return {};
  }
  case mtSUBACK:
    for (const char code : body.substr(2)) {
      const auto value = static_cast<std::uint8_t>(code);
      if (value > 2 && value != kSubscriptionRefused)
        return "SUBACK with return code " + Hex(value);
    }
    [[fallthrough]];
  case mtPUBACK:
  case mtPUBREC:
  case mtPUBREL:
  case mtPUBCOMP:
  case mtUNSUBACK:
    if (Word(body, 0) == 0)
      return name + " with packet identifier 0";
    return {};
  default:
    return {};
  }
}

TMQTTParser::TRxEvent TMQTTParser::StartBody() {
  if (FVersion == TMQTTVersion::mv311) {
    if (std::string what = LengthViolation(); !what.empty())
      return EnterViolation(std::move(what));
  }
  const std::int32_t fixedSize = FixedBodySize(RxMsg);
  const bool fixed = fixedSize != -1;
  // A stored kind over the limit is refused before the keep-alive sees any
  // sign of life, like a length that never ends.
  if (!fixed && FRxVal > static_cast<std::int32_t>(kMaxReceiveLength))
    return EnterBroken();
  ReloadKeepAlive();
  if (FRxVal == 0) {
    FRxState = kRxHeader;
    const bool empty = RxMsg == mtPINGREQ || RxMsg == mtPINGRESP || RxMsg == mtDISCONNECT;
    const bool wanted = RxMsg == mtPINGREQ    ? static_cast<bool>(OnPing)
                        : RxMsg == mtPINGRESP ? static_cast<bool>(OnPingResp)
                                              : static_cast<bool>(OnDisconnect);
    return empty && wanted ? TRxEvent::kRxEmptyPacket : TRxEvent::kRxNone;
  }
  // A packet whose kind allows no such size would be dropped once complete;
  // its bytes are counted instead of stored, whatever length it announces.
  FRxState = fixed && FRxVal != fixedSize ? kRxSkip : kRxBody;
  FRxLength = FRxVal;
  return TRxEvent::kRxNone;
}

void TMQTTParser::AppendBody(std::string_view aBytes) {
  // The buffer grows geometrically as the bytes arrive, but never past the
  // announced length, so a peer that announces a long packet and sends
  // little of it makes the parser hold only what it sent. A body that fits
  // the kept buffer takes all of it at once: the buffer stays for the next
  // split packet, whose length may differ.
  const std::size_t needed = FRxBody.size() + aBytes.size();
  if (needed > FRxBody.capacity()) {
    const std::size_t length = static_cast<std::size_t>(FRxLength);
    const std::size_t wanted = length <= kKeptBodyCapacity
                                   ? kKeptBodyCapacity
                                   : std::min(length, std::max(needed, 2 * FRxBody.capacity()));
    // reserve on the buffer itself may round up to twice its old capacity;
    // a fresh string takes exactly what is asked for.
    std::string grown;
    grown.reserve(wanted);
    grown.append(FRxBody);
    FRxBody.swap(grown);
  }
  FRxBody.append(aBytes);
}

void TMQTTParser::ReturnBodyBuffer(std::string &aGathered) {
  // A buffer the size of a command comes back for the next split packet;
  // a larger one is given back at once. A handler that fed the parser may
  // have started the next body meanwhile, which keeps its own buffer.
  if (aGathered.capacity() > kKeptBodyCapacity) {
    Release(aGathered);
    return;
  }
  aGathered.clear();
  if (FRxBody.empty() && FRxBody.capacity() < aGathered.capacity())
    FRxBody.swap(aGathered);
}

void TMQTTParser::Unpin(bool aKeepRest) {
  if (FPinned == nullptr)
    return;
  TParseFrame &holder = *std::exchange(FPinned, nullptr);
  std::string rest;
  if (aKeepRest)
    rest.assign(FBacklog, FBacklogPos);
  holder.Held = std::move(FBacklog);
  FBacklog = std::move(rest);
  FBacklogPos = 0;
}

void TMQTTParser::TrimBacklog() {
  if (FPinned != nullptr || FBacklogPos < FBacklog.size())
    return;
  // A small backlog keeps its storage for the next throw; one that held a
  // large read is given back, so no idle parser holds it.
  constexpr std::size_t kKeptBacklogCapacity = 64 * 1024;
  if (FBacklog.capacity() > kKeptBacklogCapacity)
    Release(FBacklog);
  else
    FBacklog.clear();
  FBacklogPos = 0;
}

void TMQTTParser::Reset() {
  Unpin(false);
  // The unread rest of every running call belongs to the old connection.
  for (TParseFrame *frame = FFrame; frame != nullptr; frame = frame->Outer)
    frame->Unread = {};
  FRxState = kRxHeader;
  FRxMult = 0;
  FRxVal = 0;
  FRxLength = 0;
  Release(FRxBody);
  Release(FBacklog);
  FBacklogPos = 0;
  FTxStream.Clear();
  FConnAckSeen = false;
  FViolation.clear();
  RxMsg = mtReserved15;
  RxDup = false;
  RxQos = qtAT_MOST_ONCE;
  RxRetain = false;
  RxSessionPresent = false;
}

bool TMQTTParser::CheckKeepAlive() {
  if (FKeepAliveCount == 0)
    return true;
  --FKeepAliveCount;
  return FKeepAliveCount > 0;
}

void TMQTTParser::Mon(std::u16string_view aStr) {
  if (OnMon) {
    std::u16string text = u"P ";
    text += aStr;
    Raise(OnMon, text);
  }
}

void TMQTTParser::DecodeIdPacket(std::string_view aBody, const TMQTTIDEvent &anEvent) {
  if (aBody.size() == 2)
    Raise(anEvent, static_cast<std::uint16_t>(Word(aBody, 0)));
}

inline void TMQTTParser::DecodePublish(std::string_view aBody) {
  // Read as the stream primitives read: a topic longer than the body is
  // taken as empty with the position after its length, and an identifier
  // cut short reads its missing bytes as 0.
  if (aBody.size() < 4)
    return;
  const std::size_t topicSize = Word(aBody, 0);
  std::size_t at = 2;
  std::string_view topic;
  if (aBody.size() - at >= topicSize) {
    topic = aBody.substr(at, topicSize);
    at += topicSize;
  }
  std::uint16_t id = 0;
  if (HasIdentifier(RxQos)) {
    for (int i = 0; i < 2; ++i) {
      const unsigned byte = at < aBody.size() ? static_cast<std::uint8_t>(aBody[at++]) : 0;
      id = static_cast<std::uint16_t>(id << 8 | byte);
    }
  }
  Raise(OnPublish, id, topic, aBody.substr(at));
}

void TMQTTParser::DecodeBody(std::string_view aBody, const TParseFrame &aFrame) {
  // Every case raises at most one event, as its last step, except CONNECT,
  // whose will event comes first.
  const std::size_t size = aBody.size();
  if (FVersion == TMQTTVersion::mv311) {
    if (std::string what = BodyViolation(aBody); !what.empty()) {
      const TRxEvent event = EnterViolation(std::move(what));
      if (event == TRxEvent::kRxViolationEvent)
        Raise(OnViolation, std::exchange(FViolation, std::string()));
      else if (event == TRxEvent::kRxBrokenEvent)
        Raise(OnBrokenStream);
      return;
    }
  }
  switch (RxMsg) {
  case mtPUBLISH:
    DecodePublish(aBody);
    return;
  case mtCONNACK:
    if (size == 2) {
      const auto flags = static_cast<std::uint8_t>(aBody[0]); // reserved in 3.1
      RxSessionPresent = FVersion == TMQTTVersion::mv311 && (flags & 0x01) != 0;
      Raise(OnConnAck, static_cast<std::uint8_t>(aBody[1]));
    }
    return;
  case mtPUBACK:
    DecodeIdPacket(aBody, OnPubAck);
    return;
  case mtPUBREC:
    DecodeIdPacket(aBody, OnPubRec);
    return;
  case mtPUBREL:
    DecodeIdPacket(aBody, OnPubRel);
    return;
  case mtPUBCOMP:
    DecodeIdPacket(aBody, OnPubComp);
    return;
  case mtUNSUBACK:
    DecodeIdPacket(aBody, OnUnsubAck);
    return;
  default:
    break;
  }
  // The kinds a client rarely or never receives are read from a copy of
  // their own, which no handler can change under the decoding.
  TMemoryStream body{std::string(aBody)};
  switch (RxMsg) {
  case mtBROKERCONNECT:
  case mtCONNECT:
    DecodeConnect(body, aFrame);
    break;
  case mtSUBSCRIBE:
    if (size >= 2) {
      const std::uint16_t id = ReadIdentifier(body);
      TStringList topics;
      while (body.Remaining() >= 3) {
        std::u16string topic = Utf8ToUtf16(StreamReadString(body));
        const std::intptr_t qos = StreamReadByte(body) & 0x03;
        topics.push_back({std::move(topic), qos});
      }
      Raise(OnSubscribe, id, topics);
    }
    break;
  case mtSUBACK:
    if (size >= 2) {
      const std::uint16_t id = ReadIdentifier(body);
      std::vector<TMQTTQOSType> qoss;
      qoss.reserve(body.Remaining());
      while (body.Remaining() > 0) {
        const std::uint8_t code = StreamReadByte(body);
        qoss.push_back(
            static_cast<TMQTTQOSType>(code == kSubscriptionRefused ? code : code & 0x03));
      }
      Raise(OnSubAck, id, std::span<const TMQTTQOSType>(qoss));
    }
    break;
  case mtUNSUBSCRIBE:
    if (size >= 2) {
      const std::uint16_t id = ReadIdentifier(body);
      TStringList topics;
      while (body.Remaining() >= 2)
        topics.push_back({Utf8ToUtf16(StreamReadString(body)), 0});
      Raise(OnUnsubscribe, id, topics);
    }
    break;
  default: // PINGREQ, PINGRESP, DISCONNECT and type 15 carry no body worth reading.
    break;
  }
}

void TMQTTParser::DecodeConnect(TMemoryStream &aBody, const TParseFrame &aFrame) {
  // The type is taken now: a will handler may reset the parser, which would
  // change RxMsg before the connect event is chosen.
  const bool broker = RxMsg == mtBROKERCONNECT;
  TMemoryStream &body = aBody;
  const std::string protocol = StreamReadString(body);
  const std::uint8_t version = StreamReadByte(body);
  const std::uint8_t flags = StreamReadByte(body);
  const std::uint16_t keepAlive = ReadIdentifier(body);
  const std::string clientID = StreamReadString(body);
  if ((flags & 0x04) != 0) {
    const std::string willTopic = StreamReadString(body);
    const std::string willMessage = StreamReadString(body);
    Raise(OnSetWill, willTopic, willMessage, static_cast<TMQTTQOSType>((flags >> 3) & 0x03),
          (flags & 0x20) != 0);
    // The will handler may have destroyed the parser, and the connect event
    // below belongs to it.
    if (aFrame.Destroyed)
      return;
  }
  const std::string userName = (flags & 0x80) != 0 ? StreamReadString(body) : std::string();
  const std::string password = (flags & 0x40) != 0 ? StreamReadString(body) : std::string();
  Raise(broker ? OnBrokerConnect : OnConnect, protocol, version, clientID, userName, password,
        keepAlive, (flags & 0x02) != 0);
}

} // namespace marquo

// TMQTTClient: one MQTT 3.1 or 3.1.1 session with one broker over one TCP
// connection, plain or TLS, on the event loop of the thread that created it.
//
// Lifecycle. Activate(true) arms timer 1 for 100 ms; when it fires the
// client says "Connecting to HOST on Port PORT" and opens the connection:
// an address at once, a name once the connection has looked it up, off the
// loop's thread, and then each of its addresses in turn, with 10 s for
// each (kConnectTimeout); the connection's own notices ("Trying address
// ADDR", "Address ADDR: ...; trying the next one", "No answer from address
// ADDR within 10 seconds") are monitor texts.
// Once it is established the client sends CONNECT (client identifier "CID"
// + the local port unless ClientID is set, offered to OnClientID first);
// CONNACK 0 makes it online (OnOnline, then the automatic re-subscription
// when AutoSubscribe is set). Every closed connection while activated arms
// timer 1 for 6000 ms, without limit, except after a refusal and a change
// of protocol version (below); OnOffline is raised only for a connection
// that was online.
//
// Protocol version. Protocol chooses MQTT 3.1, 3.1.1 or Auto (the default).
// Auto starts with 3.1; a CONNACK 1 (protocol unacceptable), or a
// connection that ends after our CONNECT without any CONNACK, makes the next
// attempt use the other version: 3.1.1 at once (100 ms), 3.1 again only
// after the usual 6 s, so alternating costs at most two attempts in 6 s.
// Once a version is accepted it is kept for the rest of the run. Until then
// each attempt says "Trying MQTT V", and the first acceptance "The broker
// accepted MQTT V". In 3.1.1 a fault of the broker's that the codec names
// (TMQTTParser::OnViolation) is told as "Protocol violation by the broker:
// ...; closing the connection" and the connection closed.
//
// Refusals. CONNACK 3 (server unavailable) is retried 6 s later. Every other
// refusal (bad protocol when Auto has tried both versions, identifier
// rejected, bad login, not authorised, and any code the client does not
// know) closes the connection and retries after a pause that starts at 1
// minute and doubles up to 30 minutes, told as "The broker refused the
// connection; trying again in N minute(s)"; an accepted connection resets
// it. A broker's account fixed later, or an authentication service that was
// down, must not end voice control until somebody restarts the program.
//
// A SUBACK code 0x80 is told as "Subscription to TOPIC refused by the
// broker"; the filter keeps its requested QoS and is asked for again at the
// next connection. A broker that does not read what the client sends is
// not allowed to make the send buffer grow: past kMaxUnsentBytes nothing
// more is queued, "the broker does not read what we send; closing the
// connection" is told and the connection closed.
//
// Waking up. CheckConnection is for the moments the system knows that the
// connection may have died unseen (resuming from sleep, a change of network
// addresses): an online client sends a PINGREQ that must be answered within
// 5 s (timer 5), else the connection is closed and the next attempt follows
// at once; an offline client waiting for its next attempt makes it at once. Activate(false) sends
// DISCONNECT when connected and closes the connection once control returns
// to the loop; the close then raises OnOffline(Sender, true).
//
// Timers, all one-shot on the client's own EventTarget; arming an armed
// timer restarts it and a timer is disarmed before it is handled:
//   1 connect attempt     100 ms after activation, 6000 ms after a close or
//                         a failed attempt
//   2 keep-alive ping     KeepAlive x 750 ms after the last packet sent
//   3 delivery tick       every 100 ms while online and a packet in flight
//                         counts down to its re-issue; off otherwise, so
//                         an idle client wakes only for its keep-alive
//   4 silence watch       2 x KeepAlive s after the last byte received;
//                         a broker silent that long is taken as gone and
//                         the connection is closed
//   5 wake-up check       5 s after CheckConnection's PINGREQ; any byte
//                         received disarms it
//
// Acknowledged delivery. Every PUBLISH at QoS 1 or 2, SUBSCRIBE and
// UNSUBSCRIBE that goes out is kept in InFlight until its acknowledgement;
// the delivery tick counts each one down from RetryTime ticks and sends it
// again with DUP set (a PUBREL again once its PUBREC has come), up to
// MaxRetries times, then raises OnFailure (by default the connection is
// closed and the reconnection follows). Inbound, QoS 1 is acknowledged and
// delivered at once; QoS 2 is acknowledged, kept once per identifier in
// Releasables and delivered once, at its PUBREL. Releasables holds at most
// kMaxReleasableBytes: a message past that is refused before its PUBREC and
// the connection closed, so the broker sends it again later.
//
// TLS. Each attempt takes its transport from the host and port
// (ResolveBrokerEndpoint): a TLS attempt gives the connection TlsOptions,
// and "Connecting to" still names the host as it was given. The
// connection's TLS notices (the session established, or why it failed)
// are monitor texts. A plain connection whose broker answers with a TLS
// record is told "Connection failed: the broker expects TLS on this port;
// use port 8883 or mqtts://" and closed; one that the broker ends before
// sending a byte is told "Connection closed before the broker answered"
// (or "reset"), since that is how mosquitto answers either mix-up.
//
// Failures of the connection become monitor texts (OnMon) and the usual
// reconnection. The one exception is a send the system refuses: its
// ESocketException goes to whoever caused the send (an application's call,
// or the loop's reporter for the client's own timers and events), and the
// broken connection then closes as any other. A failed attempt is one
// monitor text, "Connection failed: " and why: the connection's
// ConnectFailureText (a failed lookup, in the text it always had:
// "connect: Winsock Resolve Host: Cannot convert host address 'HOST' -
// ...", or the last address's refusal or timeout: "Connection refused
// (#10061 in Connect)"), or the message of what the system refused at once
// (an empty host, no socket); a failed TLS handshake has said why in its
// own notice. Each is followed by the next attempt 6 s later. An exception
// from an
// application handler raised while received data is being handled is
// reported as a monitor text ("Error while handling received data: ...",
// or to the loop's OnUnhandledException when OnMon itself fails), and the
// rest of the data is still handled.
//
// Destruction raises no event and sends nothing; an owner that wants a
// DISCONNECT calls Activate(false) first. The client may be destroyed from
// inside one of its own events: it then raises nothing more, its connection
// is closed at once, and its codec and connection are freed only when the
// call that raised the event has returned. The codec and the connection are
// the client's own (Parser, Link): nobody else frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "loop/event_loop.hpp"
#include "mqtt/mqtt_parser.hpp"
#include "mqtt/mqtt_stores.hpp"
#include "mqtt/mqtt_types.hpp"
#include "mqtt/string_list.hpp"
#include "net/socket_backend.hpp"
#include "net/tls_engine.hpp"
#include "net/wsocket.hpp"
#include "settings/component.hpp"

namespace marquo {

// The most topic and payload bytes that inbound QoS 2 messages waiting for
// their release may hold together: two of the largest packets the codec
// accepts. A voice command is well under a kilobyte; a broker that never
// releases, or a hostile one sending thousands of identifiers, must not
// make the bridge grow without bound.
inline constexpr std::size_t kMaxReleasableBytes = 8 * 1024 * 1024;

// The most bytes the connection may hold unsent before the broker is taken
// as one that does not read: acknowledgements for a flood of messages it
// sends would otherwise pile up without bound. Far above anything a live
// broker leaves waiting.
inline constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;

// Which protocol version the client speaks (see TMQTTClient).
enum class TMQTTProtocol { Auto, V31, V311 };
// The settings value: "3.1", "3.1.1" or "auto" (in any case, blanks around
// ignored); anything else, or nothing, means Auto.
TMQTTProtocol ParseProtocol(std::u16string_view aText);

// How the host text chooses the transport. "mqtts://NAME" and "ssl://NAME"
// mean TLS, "mqtt://NAME" and "tcp://NAME" plain TCP (the scheme in any
// case); without a scheme, aForceTls or port 8883, the registered port of
// MQTT over TLS, mean TLS and anything else plain TCP. Host is the name
// alone, without the scheme and without a trailing "/".
struct TBrokerEndpoint {
  std::u16string Host;
  bool Tls = false;
};
TBrokerEndpoint ResolveBrokerEndpoint(const std::u16string &aHost, std::int32_t aPort,
                                      bool aForceTls);
inline constexpr std::int32_t kMqttTlsPort = 8883;

class TMQTTClient : public TComponent {
public:
  // The timers' numbers.
  enum : unsigned {
    kConnectTimer = 1,
    kPingTimer = 2,
    kDeliveryTimer = 3,
    kSilenceTimer = 4,
    kWakeCheckTimer = 5
  };

  // On the system's sockets; aLoop must be the platform's real loop.
  TMQTTClient(TComponent *anOwner, EventLoop &aLoop);
  // On a socket backend of the caller's (tests); aLoop may be any loop.
  TMQTTClient(TComponent *anOwner, EventLoop &aLoop, std::unique_ptr<SocketBackend> aBackend);
  ~TMQTTClient() override;

  // ---- properties ----
  const std::string &ClientID() const { return Parser.ClientID; } // UTF-8
  void SetClientID(std::string aValue) { Parser.ClientID = std::move(aValue); }
  std::uint16_t KeepAlive() const { return Parser.KeepAlive(); } // seconds
  void SetKeepAlive(std::uint16_t aValue) { Parser.SetKeepAlive(aValue); }
  // Only the low 16 bits are kept.
  std::int32_t MaxRetries() const { return Parser.MaxRetries(); }
  void SetMaxRetries(std::int32_t aValue) {
    Parser.SetMaxRetries(static_cast<std::uint16_t>(aValue));
  }
  // In delivery ticks of 100 ms; only the low 16 bits are kept.
  std::uint32_t RetryTime() const { return Parser.RetryTime(); }
  void SetRetryTime(std::uint32_t aValue) {
    Parser.SetRetryTime(static_cast<std::uint16_t>(aValue));
  }
  bool Clean() const { return Parser.Clean; }
  void SetClean(bool aValue) { Parser.Clean = aValue; }
  bool Broker() const { return FBroker; }
  void SetBroker(bool aValue) { FBroker = aValue; }
  bool AutoSubscribe() const { return FAutoSubscribe; }
  void SetAutoSubscribe(bool aValue) { FAutoSubscribe = aValue; }
  const std::string &Username() const { return Parser.UserName; } // UTF-8
  void SetUsername(std::string aValue) { Parser.UserName = std::move(aValue); }
  const std::string &Password() const { return Parser.Password; } // UTF-8
  void SetPassword(std::string aValue) { Parser.Password = std::move(aValue); }
  const std::u16string &Host() const { return FHost; }
  void SetHost(std::u16string aValue) { FHost = std::move(aValue); }
  std::int32_t Port() const { return FPort; }
  void SetPort(std::int32_t aValue) { FPort = aValue; }
  bool LocalBounce() const { return FLocalBounce; }
  void SetLocalBounce(bool aValue) { FLocalBounce = aValue; }
  // The files of a TLS connection (CA, client certificate and key), used
  // whenever the host and port choose TLS (ResolveBrokerEndpoint); read
  // afresh at every attempt, so a file that cannot be used is one failed
  // attempt, told as a monitor text, and the next attempt follows 6 s later.
  const TTlsOptions &TlsOptions() const { return FTlsOptions; }
  void SetTlsOptions(TTlsOptions aValue) { FTlsOptions = std::move(aValue); }
  TMQTTProtocol Protocol() const { return FProtocol; }
  // A new choice forgets the version accepted so far.
  void SetProtocol(TMQTTProtocol aValue);
  // The version the current or next attempt speaks.
  TMQTTVersion AttemptVersion() const { return FVersion; }
  // TLS whatever the port, unless the host names a scheme.
  bool ForceTls() const { return FForceTls; }
  void SetForceTls(bool aValue) { FForceTls = aValue; }

  // ---- events ----
  TMQTTClientIDEvent OnClientID;
  TMQTTClientMonEvent OnMon;
  TMQTTClientNotifyEvent OnOnline;
  TMQTTDisconnectEvent OnOffline;
  TMQTTClientNotifyEvent OnEnableChange;
  TMQTTFailureEvent OnFailure;
  // A received message, or a local bounce of a published one. The topic and
  // message are valid only during the call (see TMQTTMsgEvent); a QoS 2
  // message is stored until its PUBREL by the client itself.
  TMQTTMsgEvent OnMsg;

  // ---- operations ----
  void Activate(bool Enable);
  bool Enabled() const { return FEnable; }
  bool Online() const { return FOnline; }
  // The next packet identifier (1 ... 65535, wrapping, skipping those held
  // in InFlight), or 0 with a monitor text when every one is held.
  std::uint16_t NextMessageID();
  // Records the filter and sends one SUBSCRIBE (when connected). An empty
  // topic does nothing.
  void Subscribe(const std::string &aTopic, TMQTTQOSType aQos);
  // Each item's value holds the requested QoS in its low two bits. An empty
  // list does nothing.
  void Subscribe(const TStringList &Topics);
  void Unsubscribe(const std::string &aTopic);
  void Unsubscribe(const TStringList &Topics);
  void Ping();
  // See "Waking up" above.
  void CheckConnection();
  // Sends a PUBLISH when connected; lost without notice otherwise.
  void Publish(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos,
               bool aRetain);
  void SetWill(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos,
               bool aRetain);
  // Raises OnMon(Sender, aStr).
  void Mon(const std::u16string &aStr);

  // ---- parts ----
  // Declared before the references below, which point into it.
  struct TParts;

private:
  std::shared_ptr<TParts> FParts;

public:
  TMQTTParser &Parser;
  TWSocket &Link;
  TMQTTPacketStore &InFlight;
  TMQTTMessageStore &Releasables;
  // Recorded filters (UTF-16, compared exactly); each value is a slot:
  // bits 16-31 the identifier of the SUBSCRIBE that last asked for it (0
  // once acknowledged), bits 8-15 its position in that request, bits 0-7
  // the QoS.
  TStringList Subscriptions;

private:
  void TimerFired(unsigned aNumber);
  void ConnectAttempt();
  void DeliveryTick();
  void SilenceExpired();
  void LinkConnected(std::uint16_t anErrCode);
  void LinkDataAvailable(std::uint16_t anErrCode);
  void LinkClosed(std::uint16_t anErrCode);
  // A plain connection whose broker answers with a TLS record is told
  // so and closed; true when that happened.
  bool AnsweredWithTls(std::string_view aData);
  void Transmit(std::uint16_t anID, std::int32_t aRetry, TMemoryStream &aStream);
  void RecordInFlight(std::uint16_t anID, std::int32_t aRetry, TMemoryStream &aStream);
  void ConnAck(std::uint8_t aCode);
  void InboundPublish(std::uint16_t anID, std::string_view aTopic, std::string_view aMessage);
  void PubAck(std::uint16_t anID);
  void PubRec(std::uint16_t anID);
  void PubRel(std::uint16_t anID);
  void PubComp(std::uint16_t anID);
  void SubAck(std::uint16_t anID, std::span<const TMQTTQOSType> Qoss);
  void UnsubAck(std::uint16_t anID);
  void BrokenStream();
  void Violation(const std::string &aWhat);
  // The version the next attempt speaks after a connection that ended
  // without a CONNACK, or was refused with CONNACK 1; false when the choice
  // does not change (a fixed version, or one already accepted).
  bool SwitchVersion();
  void Refused();
  void WakeCheckExpired();
  // True when a packet in InFlight counts down to its re-issue.
  bool HasCountdowns() const;
  // Starts the delivery tick when it is not running and a countdown needs
  // it; the tick itself stops once no countdown is left.
  void ArmDeliveryTick();
  void ArmSilenceWatch();
  // Asks for the connection to close once control is back in the loop;
  // a failure to do so is a monitor text.
  void CloseLater();
  void ReportHandlerError(std::exception_ptr anError);
  void BindParts();

  // Raise an application event through a copy (the handler may reassign
  // it). The result is false when the handler destroyed the client: the
  // caller then returns at once, touching nothing.
  template <class TEvent, class... TArgs> bool Raise(const TEvent &anEvent, TArgs &&...anArgs);
  bool Say(const std::u16string &aStr);

  EventLoop &FLoop;
  std::uint16_t FMessageID = 0;
  std::u16string FHost;
  std::int32_t FPort = 1883;
  bool FEnable = false;
  bool FOnline = false;
  bool FGraceful = false;
  bool FLocalBounce = false;
  bool FAutoSubscribe = false;
  bool FBroker = false;
  TTlsOptions FTlsOptions;
  bool FForceTls = false;
  // The current connection was made (TCP, and TLS where chosen) and nothing
  // has come from the broker on it yet.
  bool FAwaitingFirstByte = false;
  TMQTTProtocol FProtocol = TMQTTProtocol::Auto;
  TMQTTVersion FVersion = TMQTTVersion::mv31;
  bool FVersionAccepted = false;
  // A CONNECT went out on the current connection and no CONNACK came yet.
  bool FAwaitingConnAck = false;
  // The send buffer ran over on the current connection; it is closing.
  bool FSendJammed = false;
  // The delay before the attempt that follows the next close; the usual
  // one unless a refusal or a version change set another.
  LoopDuration FNextDelay{6000};
  LoopDuration FRefusalPause{60000};
};

} // namespace marquo

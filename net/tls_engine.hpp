// What a TLS connection needs from the system's TLS library: one client
// session that turns bytes into bytes and does no I/O of its own.
//
// The system engine comes from CreateTlsEngine (tls_engine_win32.cpp on
// Schannel, tls_engine_posix.cpp on OpenSSL). TTlsLayer (tls_layer.hpp)
// sits between the connection and the engine: it cuts what the socket
// delivers into whole records, refuses what cannot be TLS, and hands the
// engine only complete records, so an engine never sees a partial header
// and never has to guess a record's size.
//
// Contract:
// - Every call appends what must go to the peer to anOut (never clears it)
//   and, for Receive, the application data it decrypted to aPlain.
// - A call that returns TTlsStatus::Failed has filled Error(); the session
//   is then dead and no further call is made except the destructor.
//   Failed is final: nothing put in anOut by that call needs to be sent,
//   though sending it (a TLS alert) does no harm.
// - TTlsStatus::Closed means the peer sent close_notify; what was decrypted
//   before it is in aPlain.
// - Receive gets one or more complete records (5-byte header and body, the
//   body at most kMaxTlsRecordBody bytes). An engine that needs more than
//   one record to make progress (a handshake message split over records)
//   keeps what it was given, at most kMaxTlsEngineBacklog bytes, and fails
//   with TTlsFailure::Protocol beyond that.
// - The server certificate is always checked: its chain must end at a
//   trusted root (the system's, or only those of CAFile when it is set)
//   and it must name the host (DNS names, or IP addresses when the host is
//   an address). No option turns the check off. A refusal fills Error()
//   with the kind and the certificate's details.
// - The server name goes out as SNI when the host is a name, never when it
//   is an IPv4 or IPv6 address.
// - Engines are single-threaded and used from the thread that made them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marquo {

// The largest record body TLS allows: 2^14 bytes of plaintext plus 2048 of
// expansion (RFC 5246, 6.2.3; TLS 1.3 allows less).
inline constexpr std::size_t kMaxTlsRecordBody = 16384 + 2048;
inline constexpr std::size_t kTlsRecordHeader = 5;
// What an engine may hold of records it could not use yet.
inline constexpr std::size_t kMaxTlsEngineBacklog = 256 * 1024;

// The owner's choices, with every path absolute and in UTF-8. Empty means
// not set.
struct TTlsOptions {
  std::string CAFile;       // PEM, one or more CA certificates: the only trust anchors
  std::string CertFile;     // client certificate: PEM, or PKCS#12 (.p12, .pfx)
  std::string KeyFile;      // its private key (PEM), unless CertFile holds it
  std::string CertPassword; // for a protected key or PKCS#12 file

  bool operator==(const TTlsOptions &) const = default;
};

enum class TTlsStatus { Ok, Closed, Failed };

enum class TTlsFailure {
  None,
  Files,             // a settings file cannot be read, or holds no certificate or key
  Handshake,         // the handshake failed; Detail holds the system's message
  Untrusted,         // the chain does not end at a trusted root
  Expired,           // the certificate is past its NotAfter
  NotYetValid,       // the certificate is before its NotBefore
  WrongName,         // the certificate does not name the host
  NoClientCert,      // the broker asked for a client certificate and none was set
  ClientCertRefused, // the broker refused ours
  Protocol,          // the peer broke TLS after the handshake, or sent what is not TLS
};

// One certificate as the log and the probe show it. Times are UTC, as
// "2026-12-13 01:24:16 UTC"; names as "DNS:localhost" and "IP:127.0.0.1".
struct TTlsCertificate {
  std::string Subject; // "CN=localhost, O=Example" (most significant part last)
  std::string Issuer;
  std::string NotBefore;
  std::string NotAfter;
  std::string Sha256; // the DER's SHA-256 in upper-case hex, bytes separated by ':'
  std::vector<std::string> Names;
};

struct TTlsError {
  TTlsFailure Kind = TTlsFailure::None;
  // Words for the log, without a leading capital or final full stop: the
  // system's message for Handshake and Protocol, what is wrong with which
  // file for Files, the chain engine's reason for Untrusted.
  std::string Detail;
  // The broker's certificate, for the certificate failures.
  TTlsCertificate Certificate;
};

class TlsEngine {
public:
  virtual ~TlsEngine() = default;
  TlsEngine() = default;
  TlsEngine(const TlsEngine &) = delete;
  TlsEngine &operator=(const TlsEngine &) = delete;

  // The first flight of the handshake (the ClientHello).
  virtual TTlsStatus Start(std::string &anOut) = 0;
  // Complete records from the peer: handshake records until Established(),
  // then application data, alerts and post-handshake messages.
  virtual TTlsStatus Receive(std::string_view aRecords, std::string &anOut,
                             std::string &aPlain) = 0;
  // True once the handshake has ended and the certificate passed its check.
  virtual bool Established() const = 0;
  // Encrypts application data; only once Established().
  virtual TTlsStatus Send(std::string_view aPlain, std::string &anOut) = 0;
  // A close_notify for the peer, once Established(); errors are ignored.
  virtual void Close(std::string &anOut) = 0;

  virtual const TTlsError &Error() const = 0;
  // Once Established(): the protocol ("TLS 1.2", "TLS 1.3").
  virtual std::string Protocol() const = 0;
  // The certificates the peer sent, its own first; empty before it sent
  // them. Filled also when the check refused them.
  virtual std::vector<TTlsCertificate> PeerChain() const = 0;
};

// A client session for aHost (a name, a dotted IPv4 address or an IPv6
// address without brackets), with the files of anOptions read now. Returns
// nullptr and fills anError (TTlsFailure::Files, or Handshake when the
// system refuses the session itself) when it cannot be made.
std::unique_ptr<TlsEngine> CreateTlsEngine(const TTlsOptions &anOptions, const std::string &aHost,
                                           TTlsError &anError);

// Private keys that the system engine had to store for a client
// certificate and that a process which ended abruptly left behind are
// removed. Called once at start by the programs; nothing to do where the
// engine stores no key (POSIX).
void RemoveLeftoverTlsKeys();

// True when aHost is a dotted IPv4 address or an IPv6 address (without
// brackets): such a host gets no SNI and is matched against the
// certificate's IP addresses.
bool HostIsAddress(std::string_view aHost);

} // namespace marquo

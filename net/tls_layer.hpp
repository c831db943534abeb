// TTlsLayer: TLS as a transformation between the connection and the
// codec, with no I/O of its own. Bytes that arrived from the socket go in;
// bytes to send and plaintext for the codec come out.
//
// The layer cuts the incoming stream into records itself and hands the
// engine (tls_engine.hpp) only complete ones, so what it holds is bounded
// by one record in the making (header and at most kMaxTlsRecordBody bytes)
// plus the bytes of one call. Whatever cannot be TLS is refused as soon as
// its first bytes are seen: a content type TLS does not have, a version
// that is not 3.x, a record longer than TLS allows. A first byte that looks
// like an MQTT packet says the broker speaks plain MQTT on this port.
//
// Every call appends to anOut and aPlain and never clears them. After a
// call that returned TTlsStatus::Failed, FailureText() says why in words
// for the activity log, and the layer refuses every further input.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/tls_engine.hpp"

namespace marquo {

class TTlsLayer {
public:
  // aHost is the name the connection was made to, for the texts.
  TTlsLayer(std::unique_ptr<TlsEngine> anEngine, std::string aHost);

  TTlsStatus Start(std::string &anOut);
  TTlsStatus Incoming(std::string_view aBytes, std::string &anOut, std::string &aPlain);
  TTlsStatus Outgoing(std::string_view aPlain, std::string &anOut);
  // A close_notify, when the session is established and has not failed.
  void Close(std::string &anOut);

  bool Established() const { return !FFailed && FEngine->Established(); }
  // Bytes of a record that is not complete yet.
  std::size_t Held() const { return FPartial.size(); }

  // The text of the failure, or of the peer's close during the handshake.
  const std::string &FailureText() const { return FFailureText; }
  // One line for the log once established: protocol and certificate.
  std::string EstablishedText() const;
  // The peer ended the connection (aReset tells a reset from an orderly
  // close). True when that fails the session, with FailureText saying how:
  // before the handshake had ended, in the middle of a record, or right
  // after the handshake and before any application data. With TLS 1.3 the
  // broker checks a client certificate only after our side of the
  // handshake has ended, and its alert can be lost to the reset that
  // follows it, so that last case is where a refused or missing
  // certificate most often shows. False for an ordinary close.
  bool PeerEnded(bool aReset, bool aClientCertificateSet);

  const TlsEngine &Engine() const { return *FEngine; }

private:
  TTlsStatus FailWith(std::string aText);
  TTlsStatus Fail(TTlsFailure aKind, std::string aDetail);
  TTlsStatus EngineFailed();
  // Checks the header at the start of FPartial as far as it has arrived.
  bool HeaderIsValid();
  // The body length the header at the start of FPartial announces.
  std::size_t RecordBodyLength() const;

  std::unique_ptr<TlsEngine> FEngine;
  std::string FHost;
  std::string FPartial;
  std::string FFailureText;
  std::size_t FRecordsSeen = 0;
  bool FHeard = false;
  bool FFailed = false;
  bool FClosed = false;
  bool FApplicationData = false;
};

// The names a certificate holds, as "DNS:a, IP:b"; empty without any.
std::string CertificateNames(const TTlsCertificate &aCertificate);

// The monitor text for a failure of a session to aHost; anEstablished
// tells whether the handshake had ended.
std::string TlsFailureText(const TTlsError &anError, const std::string &aHost, bool anEstablished);

} // namespace marquo

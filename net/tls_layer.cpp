/*
 * TTlsLayer turns raw socket bytes into whole TLS records and hands each finished record to a
 * TlsEngine. Incoming collects bytes in FPartial and checks the record header byte by byte as it
 * arrives, then passes the complete record to the engine. Fail and EngineFailed both end in
 * FailWith, which stores the text and sets FFailed so that later Incoming and Outgoing calls
 * return Failed. PeerEnded turns the peer's close into a failure text that depends on how far the
 * session had got. The free functions build the log texts.
 */
#include "net/tls_layer.hpp"

#include <algorithm>
#include <utility>

#include "net/socket_address.hpp"

namespace marquo {

namespace {

// TLS content types: change_cipher_spec, alert, handshake, application_data.
constexpr unsigned char kFirstContentType = 20;
// Content types run from 20 to 23 inclusive; HeaderIsValid refuses a first header byte outside
// this range.
constexpr unsigned char kLastContentType = 23;
// Checked against the second header byte, so any 3.x version passes.
constexpr unsigned char kTlsMajorVersion = 3;

// "subject S, issuer I" of a certificate, for the texts.
std::string CertificateSummary(const TTlsCertificate &aCertificate) {
  // An empty field reads "(none)", for example "subject (none), issuer CA1".
  return "subject " + (aCertificate.Subject.empty() ? "(none)" : aCertificate.Subject) +
         ", issuer " + (aCertificate.Issuer.empty() ? "(none)" : aCertificate.Issuer);
}

} // namespace

bool HostIsAddress(std::string_view aHost) {
  // Brackets belong to URLs, not to the host a certificate names.
  return !aHost.empty() && aHost.front() != '[' && TSocketAddress::Parse(aHost).has_value();
}

std::string CertificateNames(const TTlsCertificate &aCertificate) {
  std::string text;
  // Names are joined with ", ". No names gives an empty string, and the WrongName text then falls
  // back to the subject.
  for (const std::string &name : aCertificate.Names) {
    if (!text.empty())
      text += ", ";
    text += name;
  }
  return text;
}

std::string TlsFailureText(const TTlsError &anError, const std::string &aHost, bool anEstablished) {
  const TTlsCertificate &cert = anError.Certificate;
  // TTlsFailure::None, or a value not listed here, leaves the switch and gives "TLS failed".
  switch (anError.Kind) {
  case TTlsFailure::None:
    break;
  case TTlsFailure::Files:
    return anError.Detail;
  case TTlsFailure::Handshake:
    return "TLS handshake failed: " + anError.Detail;
  case TTlsFailure::Untrusted:
    return "TLS handshake failed: the broker's certificate is not trusted (" + anError.Detail +
           "): " + CertificateSummary(cert);
  case TTlsFailure::Expired:
    return "TLS handshake failed: the broker's certificate expired on " + cert.NotAfter + ": " +
           CertificateSummary(cert);
  case TTlsFailure::NotYetValid:
    return "TLS handshake failed: the broker's certificate is not valid before " + cert.NotBefore +
           ": " + CertificateSummary(cert);
  case TTlsFailure::WrongName:
    return "TLS handshake failed: the broker's certificate is for " +
           (cert.Names.empty() ? cert.Subject : CertificateNames(cert)) + ", not for " + aHost;
  case TTlsFailure::NoClientCert:
    return "TLS handshake failed: the broker asks for a client certificate and none is set "
           "(CertFile)";
  case TTlsFailure::ClientCertRefused:
    return "TLS handshake failed: the broker refused the client certificate (" + anError.Detail +
           ")";
  case TTlsFailure::Protocol:
    // Once the handshake has ended, a protocol error reads as a broken connection, not a failed
    // handshake.
    return (anEstablished ? "TLS connection broken: " : "TLS handshake failed: ") + anError.Detail;
  }
  return "TLS failed";
}

TTlsLayer::TTlsLayer(std::unique_ptr<TlsEngine> anEngine, std::string aHost)
    : FEngine(std::move(anEngine)), FHost(std::move(aHost)) {}

TTlsStatus TTlsLayer::Start(std::string &anOut) {
  if (FEngine->Start(anOut) == TTlsStatus::Failed)
    return EngineFailed();
  return TTlsStatus::Ok;
}

// Clearing and shrinking FPartial frees the unfinished record and makes Held() return 0. FFailed
// makes every later Incoming or Outgoing call return Failed.
TTlsStatus TTlsLayer::FailWith(std::string aText) {
  FFailureText = std::move(aText);
  FFailed = true;
  FPartial.clear();
  FPartial.shrink_to_fit();
  return TTlsStatus::Failed;
}

TTlsStatus TTlsLayer::Fail(TTlsFailure aKind, std::string aDetail) {
  // A certificate is never set here, so only the kind and Detail shape the text.
  TTlsError error;
  error.Kind = aKind;
  error.Detail = std::move(aDetail);
  return FailWith(TlsFailureText(error, FHost, FEngine->Established()));
}

TTlsStatus TTlsLayer::EngineFailed() {
  return FailWith(TlsFailureText(FEngine->Error(), FHost, FEngine->Established()));
}

bool TTlsLayer::PeerEnded(bool aReset, bool aClientCertificateSet) {
  // A session that has already failed keeps its first text and still counts as failed.
  if (FFailed)
    return true;
  const std::string how = aReset ? "reset" : "closed";
  // Checked in order: handshake not finished, record cut off, no plaintext yet. Only a close after
  // application data has arrived returns false.
  if (!FEngine->Established()) {
    FailWith("TLS handshake failed: the connection was " + how +
             (FHeard ? " during the handshake" : " before the broker answered"));
  } else if (!FPartial.empty()) {
    FailWith("TLS connection broken: the broker " + how +
             " the connection in the middle of a record");
  } else if (!FApplicationData) {
    FailWith("TLS handshake failed: the broker " + how +
             " the connection right after the handshake; " +
             (aClientCertificateSet
                  ? "it may have refused the client certificate"
                  : "it may require a client certificate, and none is set (CertFile)"));
  } else {
    return false;
  }
  return true;
}

bool TTlsLayer::HeaderIsValid() {
  // Runs after each append while the header fills, so FPartial always holds at least one byte and
  // each field is judged as soon as it arrives.
  const auto type = static_cast<unsigned char>(FPartial[0]);
  if (type < kFirstContentType || type > kLastContentType) {
    // A plain MQTT broker answers a connection with a CONNACK (0x20), so
    // that first byte names the mix-up; any other (an HTTP reply, a banner)
    // is only "not TLS".
    constexpr unsigned char kConnAck = 0x20;
    // Only the very first byte of the connection, before any record and before the handshake, is
    // read as a plain MQTT CONNACK.
    if (!FEngine->Established() && FRecordsSeen == 0 && type == kConnAck) {
      Fail(TTlsFailure::Protocol,
           "the broker speaks plain MQTT on this port; use port 1883 or mqtt://");
    } else {
      Fail(TTlsFailure::Protocol, "the broker sent data that is not TLS");
    }
    return false;
  }
  if (FPartial.size() >= 2 && static_cast<unsigned char>(FPartial[1]) != kTlsMajorVersion) {
    Fail(TTlsFailure::Protocol, "the broker sent data that is not TLS");
    return false;
  }
  // A too-long length is refused before any body byte is kept, which bounds FPartial to one
  // record.
  if (FPartial.size() >= kTlsRecordHeader) {
    const std::size_t length = RecordBodyLength();
    if (length > kMaxTlsRecordBody) {
      Fail(TTlsFailure::Protocol, "the broker announced a record of " + std::to_string(length) +
                                      " bytes, more than TLS allows");
      return false;
    }
  }
  return true;
}

TTlsStatus TTlsLayer::Incoming(std::string_view aBytes, std::string &anOut, std::string &aPlain) {
  if (FFailed)
    return TTlsStatus::Failed;
  if (FClosed)
    return TTlsStatus::Closed;
  // Any bytes count as heard, even ones later refused, and this changes PeerEnded's wording.
  if (!aBytes.empty())
    FHeard = true;
  while (!aBytes.empty()) {
    // When a call ends in the middle of a header, the bytes stay in FPartial for the next call.
    if (FPartial.size() < kTlsRecordHeader) {
      const std::size_t take = std::min(kTlsRecordHeader - FPartial.size(), aBytes.size());
      FPartial.append(aBytes.substr(0, take));
      aBytes.remove_prefix(take);
      if (!HeaderIsValid())
        return TTlsStatus::Failed;
      if (FPartial.size() < kTlsRecordHeader)
        break;
    }
    // For example, length bytes 0x01 0x00 mean a 256-byte body. If only 100 body bytes have come,
    // the loop breaks and FPartial keeps the header plus those 100 bytes.
    const std::size_t whole = kTlsRecordHeader + RecordBodyLength();
    const std::size_t take = std::min(whole - FPartial.size(), aBytes.size());
    FPartial.append(aBytes.substr(0, take));
    aBytes.remove_prefix(take);
    if (FPartial.size() < whole)
      break;
    ++FRecordsSeen;
    const std::size_t plainBefore = aPlain.size();
    // The engine sees exactly one complete record. Because aPlain is only appended to, growth in
    // its size shows that the record carried application data.
    const TTlsStatus status = FEngine->Receive(FPartial, anOut, aPlain);
    FPartial.clear();
    if (aPlain.size() > plainBefore)
      FApplicationData = true;
    if (status == TTlsStatus::Failed)
      return EngineFailed();
    // Any bytes left in aBytes are dropped, and from now on each call returns Closed.
    if (status == TTlsStatus::Closed) {
      // Whatever follows a close_notify is not read.
      FClosed = true;
      return status;
    }
  }
  return TTlsStatus::Ok;
}

TTlsStatus TTlsLayer::Outgoing(std::string_view aPlain, std::string &anOut) {
  if (FFailed)
    return TTlsStatus::Failed;
  if (FEngine->Send(aPlain, anOut) == TTlsStatus::Failed)
    return EngineFailed();
  return TTlsStatus::Ok;
}

void TTlsLayer::Close(std::string &anOut) {
  // Before the handshake ends, or after a failure, nothing is appended to anOut.
  if (!FFailed && FEngine->Established())
    FEngine->Close(anOut);
}

std::string TTlsLayer::EstablishedText() const {
  const std::vector<TTlsCertificate> chain = FEngine->PeerChain();
  // The front of the chain is used as the broker's own certificate.
  return "TLS connection established: " + FEngine->Protocol() + ", broker certificate " +
         (chain.empty() ? std::string("(none)") : CertificateSummary(chain.front()));
}

std::size_t TTlsLayer::RecordBodyLength() const {
  // Bytes 3 and 4 form a big-endian length: 0x40 then 0x00 gives 16384.
  return (static_cast<std::size_t>(static_cast<unsigned char>(FPartial[3])) << 8) |
         static_cast<unsigned char>(FPartial[4]);
}

} // namespace marquo

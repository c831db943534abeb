/*
 * Builds a throwaway PKI once per process and runs an OpenSSL server over two memory BIOs, so a
 * test can feed it client bytes and collect its answers without sockets. ThePki creates the CA, a
 * second CA, four server certificate variants and two client certificates on first call, writes
 * the client-side ones to PEM files in a fresh temporary folder, and removes that folder when the
 * static is destroyed. Each TTlsTestPeer builds its own SSL_CTX from one chosen server
 * certificate, the version bounds and optional client verification. Take pushes incoming bytes
 * into the in BIO, advances the handshake or decrypts, and Drain returns whatever OpenSSL queued
 * in the out BIO. Failures while making keys, certificates or files throw through Check.
 */
#include "tests/net/tls_test_peer_posix.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace marquo::test {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each handle alias below releases
// its object with the matching free call when it leaves scope.
template <auto Free> struct Deleter {
  template <class T> void operator()(T *aPointer) const { Free(aPointer); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Setting up the test's own certificates cannot fail for a reason the test
// could handle, so a failure stops it with OpenSSL's words.
void Check(bool anOk, const char *aWhat) {
  if (anOk)
    return;
  // Kept when OpenSSL's error queue holds nothing, so the message always has a reason part.
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error())
    ERR_error_string_n(code, reason, sizeof reason);
  // Empties the rest of the queue, so an older error cannot become the reason of a later Check or
  // confuse a later SSL_get_error.
  ERR_clear_error();
  throw std::runtime_error(std::string("test PKI: ") + aWhat + ": " + reason);
}

PkeyPtr NewKey() {
  // Each call makes a new P-256 key.
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key");
  return key;
}

void AddExtension(X509 *aCert, X509 *anIssuer, int aNid, const char *aValue) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Giving both issuer and subject lets "keyid" take the issuer's subject key identifier and
  // "hash" be computed from aCert's public key, so that key must already be set on aCert.
  X509V3_set_ctx(&context, anIssuer, aCert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, aNid, aValue));
  // -1 appends the extension after any already present; aValue names the failure in the message.
  Check(extension != nullptr && X509_add_ext(aCert, extension.get(), -1) == 1, aValue);
}

// Taken by value, so {} means both bounds are relative to now and a pair of strings fixes both.
struct TValidity {
  const char *NotBefore = nullptr; // "YYYYMMDDHHMMSSZ", or nullptr: a day ago
  const char *NotAfter = nullptr;  // or nullptr: a year from now
};

// A fixed text wins over the offset; the offset counts seconds from the current clock, so -24 *
// 3600 is one day back.
void SetTime(ASN1_TIME *aTime, const char *aText, long aSecondsFromNow) {
  if (aText != nullptr)
    Check(ASN1_TIME_set_string_X509(aTime, aText) == 1, aText);
  else
    Check(X509_gmtime_adj(aTime, aSecondsFromNow) != nullptr, "time");
}

// A certificate for aKey named aCommonName, signed by anIssuer with
// anIssuerKey, or by itself when anIssuer is null (a CA).
X509Ptr NewCertificate(const char *aCommonName, EVP_PKEY *aKey, X509 *anIssuer,
                       EVP_PKEY *anIssuerKey, const char *anAltNames, TValidity aValidity,
                       long aSerial) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The value 2 means X.509 v3, the version that may carry the extensions added below.
  X509_set_version(cert.get(), 2);
  // TPki gives every certificate its own serial (1, 2, 10 to 13, 20, 21).
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), aSerial);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Marquo Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(aCommonName), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject, filled just above, is copied as
  // the issuer name; this is why the subject must come first.
  X509 *issuer = anIssuer != nullptr ? anIssuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer");
  // Without fixed times: notBefore is 86400 s before now and notAfter is 31536000 s (365 days)
  // after now.
  SetTime(X509_getm_notBefore(cert.get()), aValidity.NotBefore, -24L * 3600);
  SetTime(X509_getm_notAfter(cert.get()), aValidity.NotAfter, 365L * 24 * 3600);
  // Set before the extensions, since the "hash" subject key identifier is computed from this key.
  Check(X509_set_pubkey(cert.get(), aKey) == 1, "public key");
  // CA branch: may sign certificates and CRLs, and carries the identifier that its leaves' "keyid"
  // points to.
  if (anIssuer == nullptr) {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  } else {
    // Leaf branch: not a CA, and points back to its issuer's key identifier.
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    // Client certificates pass null here and carry no subjectAltName.
    if (anAltNames != nullptr)
      AddExtension(cert.get(), issuer, NID_subject_alt_name, anAltNames);
  }
  // Falls back to aKey when no issuer key is given, which makes the certificate self-signed.
  Check(X509_sign(cert.get(), anIssuerKey != nullptr ? anIssuerKey : aKey, EVP_sha256()) > 0,
        "signature");
  return cert;
}

// Truncates aPath and writes the certificate first, then the unencrypted private key, skipping
// whichever is null; the file is closed when bio leaves scope.
void WritePem(const std::filesystem::path &aPath, X509 *aCert, EVP_PKEY *aKey) {
  BioPtr bio(BIO_new_file(aPath.c_str(), "wb"));
  Check(bio != nullptr, "PEM file");
  if (aCert != nullptr)
    Check(PEM_write_bio_X509(bio.get(), aCert) == 1, "PEM certificate");
  if (aKey != nullptr)
    Check(PEM_write_bio_PrivateKey(bio.get(), aKey, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
}

// Everything the peers and the client's files are made from; made once,
// since key generation and signing are the slow part of a test.
struct TPki {
  // Order matters: each CA exists before the certificates it signs, because NewCertificate reads
  // its subject name and key identifier.
  TPki() {
    caKey = NewKey();
    // Fixed bounds from 2019 to 2099, so the CAs stay valid while the Expired and NotYetValid
    // leaves fall outside their own ranges.
    ca = NewCertificate("Marquo Test CA", caKey.get(), nullptr, nullptr, nullptr,
                        {"20190101000000Z", "20990101000000Z"}, 1);
    otherCaKey = NewKey();
    otherCa = NewCertificate("Marquo Other CA", otherCaKey.get(), nullptr, nullptr, nullptr,
                             {"20190101000000Z", "20990101000000Z"}, 2);
    serverKey = NewKey();
    // Shared by Good, Expired and NotYetValid, so those three differ only in validity.
    const char *localhost = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // Every server variant is made for serverKey, so the one key the peer loads matches whichever
    // certificate it shows.
    good = NewCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), localhost, {}, 10);
    expired = NewCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), localhost,
                             {"20200101000000Z", "20210101000000Z"}, 11);
    notYetValid = NewCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), localhost,
                                 {"20990101000000Z", "21000101000000Z"}, 12);
    otherName = NewCertificate("broker.example", serverKey.get(), ca.get(), caKey.get(),
                               "DNS:broker.example,IP:10.9.8.7", {}, 13);
    clientKey = NewKey();
    // client and foreignClient share clientKey, which is why ForeignClientKeyFile reuses
    // ClientKeyFile below.
    client = NewCertificate("cabinet", clientKey.get(), ca.get(), caKey.get(), nullptr, {}, 20);
    foreignClient = NewCertificate("cabinet", clientKey.get(), otherCa.get(), otherCaKey.get(),
                                   nullptr, {}, 21);

    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "marquo-tls-test-XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
    dir = pattern;
    files.CAFile = (dir / "ca.pem").string();
    files.OtherCAFile = (dir / "other-ca.pem").string();
    files.ClientCertFile = (dir / "client.pem").string();
    files.ClientKeyFile = (dir / "client-key.pem").string();
    files.ForeignClientCertFile = (dir / "foreign-client.pem").string();
    files.ForeignClientKeyFile = files.ClientKeyFile;
    files.ServerSubject = "CN=localhost, O=Marquo Test";
    files.CASubject = "CN=Marquo Test CA, O=Marquo Test";
    // Only what the client needs goes to disk; the server certificates and key stay in memory for
    // the peers.
    WritePem(files.CAFile, ca.get(), nullptr);
    WritePem(files.OtherCAFile, otherCa.get(), nullptr);
    WritePem(files.ClientCertFile, client.get(), nullptr);
    WritePem(files.ClientKeyFile, nullptr, clientKey.get());
    WritePem(files.ForeignClientCertFile, foreignClient.get(), nullptr);
  }
  // Errors are ignored because this runs during static destruction at process exit, where throwing
  // would end the process.
  ~TPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  PkeyPtr caKey, otherCaKey, serverKey, clientKey;
  X509Ptr ca, otherCa, good, expired, notYetValid, otherName, client, foreignClient;
  std::filesystem::path dir;
  TTestPkiFiles files;
};

// Function-local static: built on the first call from TestPki or a peer constructor, initialised
// once even if first reached from several threads, and destroyed at exit.
TPki &ThePki() {
  static TPki pki;
  return pki;
}

} // namespace

const TTestPkiFiles &TestPki() { return ThePki().files; }

// ssl is declared after context, so it is destroyed first.
struct TTlsTestPeer::TImpl {
  SslCtxPtr context;
  SslPtr ssl;
  // in holds bytes from the client, out holds bytes for the client.
  BIO *in = nullptr;  // owned by ssl
  BIO *out = nullptr; // owned by ssl
  // Decrypted application data, accumulated until TakePlain takes it.
  std::string plain;
  bool established = false;
  bool failed = false;
  bool clientClosed = false;

  // Reads out until it yields no more bytes, leaving the memory BIO empty for the next call.
  std::string Drain() {
    std::string bytes;
    char buffer[16384];
    for (int taken; (taken = BIO_read(out, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<std::size_t>(taken));
    return bytes;
  }

  // Decrypts every complete record now in in, until OpenSSL needs more input; 16384 is the largest
  // plaintext a TLS record carries.
  void Read() {
    char buffer[16384];
    for (;;) {
      const int taken = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (taken > 0) {
        plain.append(buffer, static_cast<std::size_t>(taken));
        continue;
      }
      const int error = SSL_get_error(ssl.get(), taken);
      // Zero return with this code is the client's close_notify; any error other than wanting more
      // I/O marks the session failed.
      if (error == SSL_ERROR_ZERO_RETURN)
        clientClosed = true;
      else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        failed = true;
      return;
    }
  }
};

TTlsTestPeer::TTlsTestPeer(TPeerOptions anOptions) : FImpl(std::make_unique<TImpl>()) {
  TPki &pki = ThePki();
  TImpl &impl = *FImpl;
  impl.context.reset(SSL_CTX_new(TLS_server_method()));
  Check(impl.context != nullptr, "server context");
  SSL_CTX *context = impl.context.get();
  X509 *cert = pki.good.get();
  // Good keeps the default chosen above.
  switch (anOptions.Certificate) {
  case TPeerCertificate::Good:
    break;
  case TPeerCertificate::Expired:
    cert = pki.expired.get();
    break;
  case TPeerCertificate::NotYetValid:
    cert = pki.notYetValid.get();
    break;
  case TPeerCertificate::OtherName:
    cert = pki.otherName.get();
    break;
  }
  // Both checked together; the key matches every certificate choice.
  Check(SSL_CTX_use_certificate(context, cert) == 1 &&
            SSL_CTX_use_PrivateKey(context, pki.serverKey.get()) == 1,
        "server certificate");
  switch (anOptions.Version) {
  case TPeerVersion::Any:
    break;
  // Pinning both bounds allows TLS 1.2 only.
  case TPeerVersion::Tls12:
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    break;
  case TPeerVersion::Tls13:
    // Only the minimum is raised, so the maximum stays the library's default.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    break;
  }
  // Trusts only the test CA, so a certificate from the other CA fails verification, and
  // FAIL_IF_NO_PEER_CERT fails a client that sends none; with a null callback OpenSSL's own
  // verdict decides.
  if (anOptions.RequireClientCert) {
    Check(X509_STORE_add_cert(SSL_CTX_get_cert_store(context), pki.ca.get()) == 1, "client CA");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  impl.ssl.reset(SSL_new(context));
  impl.in = BIO_new(BIO_s_mem());
  impl.out = BIO_new(BIO_s_mem());
  Check(impl.ssl && impl.in != nullptr && impl.out != nullptr, "server session");
  // From here ssl owns both BIOs and frees them, hence the raw pointers in TImpl.
  SSL_set_bio(impl.ssl.get(), impl.in, impl.out);
  // Server role, so the first SSL_do_handshake waits for a ClientHello.
  SSL_set_accept_state(impl.ssl.get());
}

TTlsTestPeer::~TTlsTestPeer() = default;

std::string TTlsTestPeer::Take(std::string_view aFromClient) {
  TImpl &impl = *FImpl;
  // Once failed, the peer ignores further input and answers nothing.
  if (impl.failed)
    return {};
  if (!aFromClient.empty())
    BIO_write(impl.in, aFromClient.data(), static_cast<int>(aFromClient.size()));
  if (!impl.established) {
    const int result = SSL_do_handshake(impl.ssl.get());
    if (result == 1) {
      impl.established = true;
    } else {
      const int error = SSL_get_error(impl.ssl.get(), result);
      // Wanting read or write only means more client bytes are needed; anything else ends the
      // session.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        impl.failed = true;
    }
  }
  // Also runs in the call that completes the handshake, so application data that came with the
  // client's Finished lands in plain.
  if (impl.established && !impl.failed)
    impl.Read();
  // Keeps this session's errors out of later Check messages.
  ERR_clear_error();
  // Drained even on failure, so an alert OpenSSL wrote still reaches the client.
  return impl.Drain();
}

std::string TTlsTestPeer::Encrypt(std::string_view aPlain) {
  TImpl &impl = *FImpl;
  // Repeats until every byte is taken; a write returning 0 or less throws through Check.
  while (!aPlain.empty()) {
    const int written = SSL_write(impl.ssl.get(), aPlain.data(), static_cast<int>(aPlain.size()));
    Check(written > 0, "server write");
    aPlain.remove_prefix(static_cast<std::size_t>(written));
  }
  return impl.Drain();
}

std::string TTlsTestPeer::CloseNotify() {
  // Sends only our close_notify without waiting for the client's; any reply arrives later through
  // Take.
  SSL_shutdown(FImpl->ssl.get());
  ERR_clear_error();
  return FImpl->Drain();
}

// Leaves plain empty, so each byte is handed out once.
std::string TTlsTestPeer::TakePlain() { return std::exchange(FImpl->plain, std::string()); }
bool TTlsTestPeer::Established() const { return FImpl->established; }
bool TTlsTestPeer::Failed() const { return FImpl->failed; }
bool TTlsTestPeer::ClientClosed() const { return FImpl->clientClosed; }

std::string TTlsTestPeer::ServerName() const {
  // Null until a ClientHello with SNI has been processed, which gives "".
  const char *name = SSL_get_servername(FImpl->ssl.get(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

} // namespace marquo::test

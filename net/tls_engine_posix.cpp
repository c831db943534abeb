// The TLS engine on OpenSSL: one SSL object between two memory BIOs, so the
// library never touches the socket. Trust comes from OpenSSL's default
// locations (which honour SSL_CERT_FILE and SSL_CERT_DIR) or from CAFile
// alone; the host check is OpenSSL's own, set on the verification
// parameters before the handshake.
#include "net/tls_engine.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace marquo {

namespace {

// Each alias below pairs an OpenSSL type with the function OpenSSL provides to free it. The
// function is passed as a template value, so the unique_ptr stays one pointer wide. The two stack
// aliases pop and free every element before freeing the stack.
template <auto Free> struct Deleter {
  template <class T> void operator()(T *aPointer) const { Free(aPointer); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using X509StackPtr =
    std::unique_ptr<STACK_OF(X509),
                    Deleter<[](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>>;
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), Deleter<[](STACK_OF(X509_INFO) * s) {
                                       sk_X509_INFO_pop_free(s, X509_INFO_free);
                                     }>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// The reason of the most recent error on OpenSSL's queue, which is then
// emptied, so an old error never explains a new failure.
std::string TakeErrorText(const char *aFallback) {
  // OpenSSL's queue hands out its oldest code first, so the loop keeps the newest one. A queue
  // holding [A, B] gives B and is left empty.
  unsigned long last = 0;
  while (const unsigned long code = ERR_get_error())
    last = code;
  // With nothing queued, the caller's fallback stands in as the reason.
  if (last == 0)
    return aFallback;
  if (const char *reason = ERR_reason_error_string(last))
    return reason;
  // When no reason string is registered, OpenSSL's whole formatted error line is used instead, cut
  // to 255 characters.
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return buffer;
}

// Empties the queue like TakeErrorText, but returns only the reason number of the newest code, so
// it can be compared with the PEM_R_, EVP_R_ and SSL_R_ constants. Returns 0 when the queue was
// empty.
unsigned long TakeErrorReason() {
  unsigned long last = 0;
  while (const unsigned long code = ERR_get_error())
    last = code;
  return last == 0 ? 0 : ERR_GET_REASON(last);
}

// Prints the name into a memory BIO and copies the text out. Returns an empty string for a null
// name or when the BIO cannot be made.
std::string NameText(const X509_NAME *aName) {
  if (aName == nullptr)
    return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio)
    return {};
  // RFC 2253's escaping, most significant part last, ", " between parts,
  // and UTF-8 kept as it is.
  const unsigned long flags =
      (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC;
  X509_NAME_print_ex(bio.get(), aName, 0, flags);
  char *data = nullptr;
  // data points into the BIO's own memory, which is freed with bio on return, so it is copied into
  // the string first.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// ASN1_TIME_to_tm gives UTC, hence the fixed suffix. "2026-12-13 01:24:16 UTC" needs 24 bytes of
// the 32. A null or unreadable time gives "(unknown)".
std::string TimeText(const ASN1_TIME *aTime) {
  std::tm tm{};
  if (aTime == nullptr || ASN1_TIME_to_tm(aTime, &tm) != 1)
    return "(unknown)";
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buffer;
}

// Hashes the certificate's DER with SHA-256. The 32 bytes become 32 hex pairs joined by 31 colons,
// 95 characters in all. Returns an empty string when the digest fails.
std::string Fingerprint(X509 *aCert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(aCert, EVP_sha256(), digest, &size) != 1)
    return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0)
      text += ':';
    // High nibble first: the byte 0xA5 gives "A5".
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Only DNS and IP entries are kept, and every other kind is skipped. A certificate without the
// extension gives an empty list.
std::vector<std::string> AlternativeNames(X509 *aCert) {
  std::vector<std::string> names;
  NamesPtr general(static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(aCert, NID_subject_alt_name, nullptr, nullptr)));
  if (!general)
    return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(general.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING *dns = name->d.dNSName;
      names.push_back("DNS:" +
                      std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns)),
                                  static_cast<std::size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING *ip = name->d.iPAddress;
      const int length = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = {};
      // Four bytes are IPv4 and sixteen are IPv6. Any other length gets family 0 and is left out,
      // as is an address inet_ntop refuses.
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr)
        names.push_back(std::string("IP:") + text);
    }
  }
  return names;
}

// A null certificate gives a record with every field empty.
TTlsCertificate Describe(X509 *aCert) {
  TTlsCertificate result;
  if (aCert == nullptr)
    return result;
  result.Subject = NameText(X509_get_subject_name(aCert));
  result.Issuer = NameText(X509_get_issuer_name(aCert));
  result.NotBefore = TimeText(X509_get0_notBefore(aCert));
  result.NotAfter = TimeText(X509_get0_notAfter(aCert));
  result.Sha256 = Fingerprint(aCert);
  result.Names = AlternativeNames(aCert);
  return result;
}

// A file opened for reading, or the reason it could not be.
BioPtr OpenFile(const std::string &aPath, const char *aKey, TTlsError &anError) {
  // errno is reset so that a nonzero value after the call comes from this open. If it stays 0, the
  // detail says "unknown error". The OpenSSL error is dropped so it cannot explain a later
  // failure.
  errno = 0;
  BioPtr bio(BIO_new_file(aPath.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    anError.Kind = TTlsFailure::Files;
    anError.Detail = std::string("the ") + aKey + " " + aPath +
                     " cannot be read: " + (errno != 0 ? std::strerror(errno) : "unknown error");
  }
  return bio;
}

TTlsError FilesError(std::string aDetail) {
  TTlsError error;
  error.Kind = TTlsFailure::Files;
  error.Detail = std::move(aDetail);
  return error;
}

// Only the text is folded to lower case, so anEnd must already be lower case: "CERT.P12" matches
// ".p12".
bool EndsWithIgnoringCase(const std::string &aText, const char *anEnd) {
  const std::size_t length = std::strlen(anEnd);
  if (aText.size() < length)
    return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = aText[aText.size() - length + i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != anEnd[i])
      return false;
  }
  return true;
}

// OpenSSL calls this when a PEM key is encrypted, with aUser being the string passed at the read.
// Returning 0 means no password. A password longer than aSize also gives 0 instead of being cut.
int PasswordCallback(char *aBuffer, int aSize, int, void *aUser) {
  const std::string &password = *static_cast<const std::string *>(aUser);
  if (password.empty() || static_cast<int>(password.size()) > aSize)
    return 0;
  std::memcpy(aBuffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

// Setup must succeed before any other call. Start and Receive both go through Step, which runs the
// handshake until it ends and then reads application data. Failed turns OpenSSL's error state into
// a TTlsError.
class OpenSslEngine final : public TlsEngine {
public:
  bool Setup(const TTlsOptions &anOptions, const std::string &aHost, TTlsError &anError);

  TTlsStatus Start(std::string &anOut) override { return Step(anOut, nullptr); }
  TTlsStatus Receive(std::string_view aRecords, std::string &anOut, std::string &aPlain) override;
  bool Established() const override { return FEstablished; }
  TTlsStatus Send(std::string_view aPlain, std::string &anOut) override;
  void Close(std::string &anOut) override;
  const TTlsError &Error() const override { return FError; }
  std::string Protocol() const override;
  std::vector<TTlsCertificate> PeerChain() const override;

private:
  bool LoadTrust(const TTlsOptions &anOptions, TTlsError &anError);
  bool LoadClientCertificate(const TTlsOptions &anOptions, TTlsError &anError);
  bool UseKeyPair(X509 *aCert, EVP_PKEY *aKey, const std::string &aKeyFile, TTlsError &anError);
  // Runs the handshake or reads application data, whichever is due.
  TTlsStatus Step(std::string &anOut, std::string *aPlain);
  TTlsStatus Failed(int aResult);
  void Drain(std::string &anOut);

  static int ClientCertRequested(SSL *aSsl, X509 **, EVP_PKEY **);

  SslCtxPtr FContext;
  SslPtr FSsl;
  BIO *FReadBio = nullptr;  // owned by FSsl
  BIO *FWriteBio = nullptr; // owned by FSsl
  TTlsError FError;
  bool FEstablished = false;
  // Set by UseKeyPair. Failed reads it, together with FCertRequested, to choose between
  // NoClientCert and ClientCertRefused.
  bool FHasClientCert = false;
  bool FCertRequested = false;
};

int OpenSslEngine::ClientCertRequested(SSL *aSsl, X509 **, EVP_PKEY **) {
  // Only called when the broker asks and no certificate was loaded; the
  // handshake goes on without one, and the broker decides.
  if (auto *engine = static_cast<OpenSslEngine *>(SSL_get_app_data(aSsl)))
    engine->FCertRequested = true;
  // Returning 0 tells OpenSSL that no certificate is offered.
  return 0;
}

bool OpenSslEngine::Setup(const TTlsOptions &anOptions, const std::string &aHost,
                          TTlsError &anError) {
  ERR_clear_error();
  FContext.reset(SSL_CTX_new(TLS_client_method()));
  if (!FContext) {
    anError.Kind = TTlsFailure::Handshake;
    anError.Detail = TakeErrorText("no TLS context");
    return false;
  }
  // SSL_VERIFY_PEER with no callback makes any verification failure end the handshake. Failed then
  // reads the verify result to choose the certificate kind.
  SSL_CTX_set_min_proto_version(FContext.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(FContext.get(), SSL_VERIFY_PEER, nullptr);
  // Both of these fill the context before SSL_new below, so the session is made from a context
  // that is fully set up.
  if (!LoadTrust(anOptions, anError) || !LoadClientCertificate(anOptions, anError))
    return false;
  if (!FHasClientCert)
    SSL_CTX_set_client_cert_cb(FContext.get(), &OpenSslEngine::ClientCertRequested);

  FSsl.reset(SSL_new(FContext.get()));
  FReadBio = BIO_new(BIO_s_mem());
  FWriteBio = BIO_new(BIO_s_mem());
  // The BIOs are not yet attached to a session here, so they are freed by hand; BIO_free ignores
  // null. A session that was made is freed by FSsl.
  if (!FSsl || FReadBio == nullptr || FWriteBio == nullptr) {
    BIO_free(FReadBio);
    BIO_free(FWriteBio);
    anError.Kind = TTlsFailure::Handshake;
    anError.Detail = TakeErrorText("no TLS session");
    return false;
  }
  // From here on the session owns both BIOs. Receive writes peer records into FReadBio, and Drain
  // empties what the session writes into FWriteBio.
  SSL_set_bio(FSsl.get(), FReadBio, FWriteBio);
  // Lets the static ClientCertRequested find this engine from the session.
  SSL_set_app_data(FSsl.get(), this);
  SSL_set_connect_state(FSsl.get());
  // A wildcard counts only as a whole leftmost label: "*.example.com" may match, "w*.example.com"
  // never does.
  SSL_set_hostflags(FSsl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = false;
  // An address gets only an IP check and no SNI. A name needs both SNI and the host check to be
  // accepted.
  if (HostIsAddress(aHost)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl.get()), aHost.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(FSsl.get(), aHost.c_str()) == 1 &&
            SSL_set1_host(FSsl.get(), aHost.c_str()) == 1;
  }
  // For example, an address that X509_VERIFY_PARAM_set1_ip_asc cannot parse ends here as a
  // Handshake error.
  if (!named) {
    anError.Kind = TTlsFailure::Handshake;
    anError.Detail = "the host '" + aHost + "' cannot be checked against a certificate (" +
                     TakeErrorText("no reason given") + ")";
    return false;
  }
  return true;
}

bool OpenSslEngine::LoadTrust(const TTlsOptions &anOptions, TTlsError &anError) {
  if (anOptions.CAFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(FContext.get()) != 1) {
      anError = FilesError("the system's trusted certificates cannot be read: " +
                           TakeErrorText("no reason given"));
      return false;
    }
    return true;
  }
  BioPtr bio = OpenFile(anOptions.CAFile, "CAFile", anError);
  if (!bio)
    return false;
  // Reads every PEM object in the file. Entries holding no certificate are skipped below. If
  // parsing fails, infos is null, the loop never runs and added stays 0.
  InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  // A store of its own, so that only these certificates are anchors.
  X509_STORE *store = X509_STORE_new();
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO *info = sk_X509_INFO_value(infos.get(), i);
    // A certificate the store refuses is not counted, and its error is cleared after the loop.
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1)
      ++added;
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    anError = FilesError("the CAFile " + anOptions.CAFile + " holds no certificate");
    return false;
  }
  // The context takes ownership of store and uses it in place of its default one, so no system
  // root is consulted.
  SSL_CTX_set_cert_store(FContext.get(), store);
  return true;
}

bool OpenSslEngine::UseKeyPair(X509 *aCert, EVP_PKEY *aKey, const std::string &aKeyFile,
                               TTlsError &anError) {
  // SSL_CTX_check_private_key confirms that the key belongs to the certificate. Any of the three
  // failures gives one Files error naming aKeyFile.
  if (SSL_CTX_use_certificate(FContext.get(), aCert) != 1 ||
      SSL_CTX_use_PrivateKey(FContext.get(), aKey) != 1 ||
      SSL_CTX_check_private_key(FContext.get()) != 1) {
    anError = FilesError("the key in " + aKeyFile + " does not belong to the certificate (" +
                         TakeErrorText("no reason given") + ")");
    return false;
  }
  FHasClientCert = true;
  return true;
}

bool OpenSslEngine::LoadClientCertificate(const TTlsOptions &anOptions, TTlsError &anError) {
  if (anOptions.CertFile.empty()) {
    if (!anOptions.KeyFile.empty()) {
      anError = FilesError("the KeyFile " + anOptions.KeyFile + " is set without a CertFile");
      return false;
    }
    return true;
  }
  const std::string &certFile = anOptions.CertFile;
  BioPtr bio = OpenFile(certFile, "CertFile", anError);
  if (!bio)
    return false;

  // The format is chosen by file name alone, ignoring case. A file with another extension is read
  // as PEM, and a binary file then fails with "holds no certificate".
  if (EndsWithIgnoringCase(certFile, ".p12") || EndsWithIgnoringCase(certFile, ".pfx")) {
    Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) {
      ERR_clear_error();
      anError = FilesError("the CertFile " + certFile + " is not a PKCS#12 file");
      return false;
    }
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *extra = nullptr;
    if (PKCS12_parse(p12.get(), anOptions.CertPassword.c_str(), &key, &cert, &extra) != 1) {
      ERR_clear_error();
      anError =
          FilesError("the CertFile " + certFile + " cannot be opened with the CertPassword given");
      return false;
    }
    // The holders free what PKCS12_parse handed out, on every return that follows.
    PkeyPtr keyHolder(key);
    X509Ptr certHolder(cert);
    X509StackPtr extraHolder(extra);
    if (!cert || !key) {
      anError = FilesError("the CertFile " + certFile + " holds no certificate with its key");
      return false;
    }
    if (!UseKeyPair(cert, key, certFile, anError))
      return false;
    for (int i = 0; extra != nullptr && i < sk_X509_num(extra); ++i) {
      X509 *ca = sk_X509_value(extra, i);
      // The extra reference is what the context keeps on success, while extraHolder still frees
      // the stack's own. If adding fails, that extra reference is dropped again.
      if (X509_up_ref(ca) != 1 || SSL_CTX_add_extra_chain_cert(FContext.get(), ca) != 1)
        X509_free(ca);
    }
    return true;
  }

  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    anError = FilesError("the CertFile " + certFile + " holds no certificate");
    return false;
  }
  // Further certificates in the file are the chain up to the CA.
  while (X509 *ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(FContext.get(), ca) != 1)
      X509_free(ca);
  }
  ERR_clear_error();

  // Without a KeyFile, the key is read from the CertFile itself, as a combined PEM file. The error
  // texts name whichever file was used.
  const std::string &keyFile = anOptions.KeyFile.empty() ? certFile : anOptions.KeyFile;
  BioPtr keyBio = OpenFile(keyFile, anOptions.KeyFile.empty() ? "CertFile" : "KeyFile", anError);
  if (!keyBio)
    return false;
  // Copied because the callback receives it through a non-const void pointer.
  std::string password = anOptions.CertPassword;
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, &PasswordCallback, &password));
  if (!key) {
    const unsigned long reason = TakeErrorReason();
    // These reasons mean a missing or wrong password. Any other reason is reported as a file with
    // no private key.
    if (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_BAD_DECRYPT ||
        reason == EVP_R_BAD_DECRYPT || reason == PEM_R_PROBLEMS_GETTING_PASSWORD) {
      anError =
          FilesError("the key in " + keyFile + " cannot be opened with the CertPassword given");
    } else {
      anError =
          FilesError("the " + std::string(anOptions.KeyFile.empty() ? "CertFile " : "KeyFile ") +
                     keyFile + " holds no private key");
    }
    return false;
  }
  return UseKeyPair(cert.get(), key.get(), keyFile, anError);
}

// Reads the write BIO in 16 KiB pieces until it is empty, appending everything to anOut.
void OpenSslEngine::Drain(std::string &anOut) {
  char buffer[16384];
  for (;;) {
    const int taken = BIO_read(FWriteBio, buffer, sizeof buffer);
    if (taken <= 0)
      break;
    anOut.append(buffer, static_cast<std::size_t>(taken));
  }
}

TTlsStatus OpenSslEngine::Receive(std::string_view aRecords, std::string &anOut,
                                  std::string &aPlain) {
  // Empty input skips the write but still steps, which can drain pending output or decrypt what is
  // already buffered.
  if (!aRecords.empty() &&
      BIO_write(FReadBio, aRecords.data(), static_cast<int>(aRecords.size())) <= 0) {
    FError.Kind = TTlsFailure::Protocol;
    FError.Detail = "the received data could not be buffered";
    return TTlsStatus::Failed;
  }
  return Step(anOut, &aPlain);
}

// SSL_get_error reads the thread's error queue, which must be empty before
// each call into the session. Every failure here empties it as it reads
// it, so it is normally empty already; clearing it unconditionally would
// wipe all of its slots for every record, the largest cost of a small
// record after the decryption itself.
void ForgetStaleErrors() {
  if (ERR_peek_error() != 0)
    ERR_clear_error();
}

// ForgetStaleErrors must come first, because SSL_get_error trusts the queue. WANT_READ during the
// handshake means more records are needed; what the session wrote, such as the ClientHello, is
// drained and the result is Ok.
TTlsStatus OpenSslEngine::Step(std::string &anOut, std::string *aPlain) {
  ForgetStaleErrors();
  if (!FEstablished) {
    const int result = SSL_do_handshake(FSsl.get());
    if (result != 1) {
      const int error = SSL_get_error(FSsl.get(), result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        Drain(anOut);
        return TTlsStatus::Ok;
      }
      return Failed(result);
    }
    FEstablished = true;
  }
  // Start passes null, so it stops after the handshake output. Application data that arrives in
  // the same records as the end of the handshake is read in the same call.
  while (aPlain != nullptr) {
    char buffer[16384];
    const int taken = SSL_read(FSsl.get(), buffer, sizeof buffer);
    if (taken > 0) {
      aPlain->append(buffer, static_cast<std::size_t>(taken));
      continue;
    }
    const int error = SSL_get_error(FSsl.get(), taken);
    // Every buffered record has been used, and the loop waits for more.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      break;
    // ZERO_RETURN is the peer's close_notify. Anything decrypted before it is already in aPlain.
    if (error == SSL_ERROR_ZERO_RETURN) {
      Drain(anOut);
      return TTlsStatus::Closed;
    }
    return Failed(taken);
  }
  Drain(anOut);
  return TTlsStatus::Ok;
}

TTlsStatus OpenSslEngine::Failed(int aResult) {
  const int error = SSL_get_error(FSsl.get(), aResult);
  const unsigned long reason = TakeErrorReason();
  // Starts from an empty error, so nothing from an earlier state remains. Certificate failures are
  // classified first, then client certificate alerts, and last the phase decides.
  FError = TTlsError();
  // The session records the broker's certificate only once it has passed
  // the check, so a refused one is taken from the chain it sent.
  if (const std::vector<TTlsCertificate> chain = PeerChain(); !chain.empty())
    FError.Certificate = chain.front();

  const long verify = SSL_get_verify_result(FSsl.get());
  // The reason says that verification failed and the verify result says why. For example, a
  // NotAfter in the past gives X509_V_ERR_CERT_HAS_EXPIRED and so Expired, while an unknown issuer
  // falls to Untrusted.
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
    switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      FError.Kind = TTlsFailure::Expired;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      FError.Kind = TTlsFailure::NotYetValid;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      FError.Kind = TTlsFailure::WrongName;
      break;
    default:
      FError.Kind = TTlsFailure::Untrusted;
      break;
    }
    FError.Detail = X509_verify_cert_error_string(verify);
    return TTlsStatus::Failed;
  }

  // The reason number is packed with ERR_LIB_SSL so that its text is looked up among the SSL
  // library's strings.
  const char *reasonText =
      reason != 0 ? ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason)) : nullptr;
  const std::string detail = reasonText != nullptr ? reasonText
                             : error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL
                                 ? std::string("the broker ended the session without a reason")
                                 : "TLS error " + std::to_string(error);

  // A broker that wants a client certificate answers a handshake without
  // one with an alert; in TLS 1.3 that alert comes after our side of the
  // handshake has ended, so it is recognised in either phase.
  const bool certificateAlert =
      reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
      reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE || reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA ||
      reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
      reason == SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE ||
      reason == SSL_R_TLSV1_ALERT_ACCESS_DENIED || reason == SSL_R_TLSV1_ALERT_DECRYPT_ERROR ||
      reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE;
  // Without a certificate of our own, certificate_required is enough on its own, and other alerts
  // count only if the broker asked for one. With our own certificate, handshake_failure is too
  // general to blame it. Example: with a certificate set, unknown_ca gives ClientCertRefused.
  if (!FHasClientCert &&
      (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED || (FCertRequested && certificateAlert))) {
    FError.Kind = TTlsFailure::NoClientCert;
  } else if (FHasClientCert && certificateAlert && reason != SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
    FError.Kind = TTlsFailure::ClientCertRefused;
  } else {
    // Anything else is Handshake before the handshake ends and Protocol after it.
    FError.Kind = FEstablished ? TTlsFailure::Protocol : TTlsFailure::Handshake;
  }
  FError.Detail = detail;
  return TTlsStatus::Failed;
}

TTlsStatus OpenSslEngine::Send(std::string_view aPlain, std::string &anOut) {
  ForgetStaleErrors();
  while (!aPlain.empty()) {
    // 16384 bytes is TLS's largest record plaintext. A 40000-byte message goes out as 16384, 16384
    // and 7232 bytes.
    const int chunk = static_cast<int>(std::min<std::size_t>(aPlain.size(), 16384));
    const int written = SSL_write(FSsl.get(), aPlain.data(), chunk);
    // A failed write makes the session dead, through Failed.
    if (written <= 0)
      return Failed(written);
    aPlain.remove_prefix(static_cast<std::size_t>(written));
    Drain(anOut);
  }
  return TTlsStatus::Ok;
}

// Does nothing before the handshake ends. SSL_shutdown's result and errors are ignored, and only
// what it queued as close_notify is drained.
void OpenSslEngine::Close(std::string &anOut) {
  if (!FEstablished)
    return;
  SSL_shutdown(FSsl.get());
  ERR_clear_error();
  Drain(anOut);
}

std::string OpenSslEngine::Protocol() const {
  // Names the two versions the contract lists; any other version gets OpenSSL's own name.
  const int version = SSL_version(FSsl.get());
  switch (version) {
  case TLS1_2_VERSION:
    return "TLS 1.2";
  case TLS1_3_VERSION:
    return "TLS 1.3";
  default:
    return SSL_get_version(FSsl.get());
  }
}

// Prefers the chain as sent. Falls back to the peer's certificate alone when no chain is kept, and
// is empty before the peer sends any.
std::vector<TTlsCertificate> OpenSslEngine::PeerChain() const {
  std::vector<TTlsCertificate> chain;
  // The client's view of the chain holds the peer's own certificate first.
  if (STACK_OF(X509) *sent = SSL_get_peer_cert_chain(FSsl.get())) {
    for (int i = 0; i < sk_X509_num(sent); ++i)
      chain.push_back(Describe(sk_X509_value(sent, i)));
  } else if (X509 *peer = SSL_get0_peer_certificate(FSsl.get())) {
    chain.push_back(Describe(peer));
  }
  return chain;
}

} // namespace

// Setup fills anError on failure. The half-made engine is then destroyed with whatever it had
// created.
std::unique_ptr<TlsEngine> CreateTlsEngine(const TTlsOptions &anOptions, const std::string &aHost,
                                           TTlsError &anError) {
  auto engine = std::make_unique<OpenSslEngine>();
  if (!engine->Setup(anOptions, aHost, anError))
    return nullptr;
  return engine;
}

// Keys stay in OpenSSL's memory here, so there is nothing left to remove.
void RemoveLeftoverTlsKeys() {}

} // namespace marquo

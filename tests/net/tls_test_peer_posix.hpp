// A TLS server in memory, on OpenSSL, for the tests of the client's TLS
// path: it plays the broker behind the scripted socket. The test hands it
// the bytes the client sent and delivers what it answers, so the whole
// exchange runs on the fake loop without a network.
//
// The certificates come from a throwaway CA made in the process the first
// time they are needed (EC P-256, so it is quick). The CA, a second CA that
// signed nothing the peer uses, and client certificates are written to PEM
// files in a temporary folder, which goes away when the process ends, so
// the client can be given them as its files.
//
// The header holds no OpenSSL type, so a test that includes it stays
// portable C++; only the implementation is tied to OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace marquo::test {

// The certificate the peer shows.
enum class TPeerCertificate {
  Good,        // for DNS:localhost, IP:127.0.0.1 and IP:::1, valid now, by the CA
  Expired,     // as Good, but valid only from 2020-01-01 to 2021-01-01
  NotYetValid, // as Good, but valid only from 2099-01-01 on
  OtherName,   // for DNS:broker.example and IP:10.9.8.7, valid now
};

enum class TPeerVersion { Any, Tls12, Tls13 };

struct TPeerOptions {
  TPeerCertificate Certificate = TPeerCertificate::Good;
  TPeerVersion Version = TPeerVersion::Any;
  // The handshake fails unless the client shows a certificate of the CA.
  bool RequireClientCert = false;
};

// The files of the test CA, made on first use and kept for the process.
struct TTestPkiFiles {
  std::string CAFile;      // the CA that signed the peer's certificates
  std::string OtherCAFile; // a CA that signed none of them
  std::string ClientCertFile;
  std::string ClientKeyFile;
  std::string ForeignClientCertFile; // signed by the other CA
  std::string ForeignClientKeyFile;
  // The subject and issuer as the client's engine prints them.
  std::string ServerSubject;
  std::string CASubject;
};
const TTestPkiFiles &TestPki();

class TTlsTestPeer {
public:
  explicit TTlsTestPeer(TPeerOptions anOptions = {});
  ~TTlsTestPeer();
  TTlsTestPeer(const TTlsTestPeer &) = delete;
  TTlsTestPeer &operator=(const TTlsTestPeer &) = delete;

  // Takes bytes from the client and returns what the server sends in
  // answer: handshake records, alerts, session tickets. Application data
  // that came with them is kept for TakePlain.
  std::string Take(std::string_view aFromClient);
  // Application data for the client, as records; only once Established().
  std::string Encrypt(std::string_view aPlain);
  // A close_notify for the client.
  std::string CloseNotify();

  // The application data decrypted so far, which is then forgotten.
  std::string TakePlain();
  bool Established() const;
  // The handshake or the session failed on the server's side.
  bool Failed() const;
  // The client sent close_notify.
  bool ClientClosed() const;
  // The name the client sent as SNI; empty when it sent none.
  std::string ServerName() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace marquo::test

// The TLS path end to end on the scripted socket and the fake loop: TWSocket
// with the OpenSSL client engine against an OpenSSL server that the test
// plays in memory (tls_test_peer_posix.hpp), then the MQTT client on top.
// Every byte between the two sides passes through the test, so it can cut
// the broker's records anywhere, hold back the socket's room, hang up in
// the middle of a handshake, or send what no broker would.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop/fake_event_loop.hpp"
#include "mqtt/mqtt_client.hpp"
#include "net/fake_socket.hpp"
#include "net/tls_engine.hpp"
#include "net/wsocket.hpp"
#include "tests/mqtt/client_fixture.hpp"
#include "tests/net/tls_test_peer_posix.hpp"

namespace {

using marquo::ESocketException;
using marquo::FakeEventLoop;
using marquo::FakeSocketScript;
using marquo::kMaxTlsRecordBody;
using marquo::kTlsRecordHeader;
using marquo::TSocketState;
using marquo::TTlsOptions;
using marquo::TWSocket;
using marquo::test::TestPki;
using marquo::test::TPeerCertificate;
using marquo::test::TPeerOptions;
using marquo::test::TPeerVersion;
using marquo::test::TTlsTestPeer;
using Lines = std::vector<std::string>;

std::vector<marquo::TSocketAddress> Loopback() {
  return {marquo::TSocketAddress::IPv4({127, 0, 0, 1})};
}

TTlsOptions TrustingTheTestCA() {
  TTlsOptions options;
  options.CAFile = TestPki().CAFile;
  return options;
}

const char *VersionName(TPeerVersion aVersion) {
  return aVersion == TPeerVersion::Tls12 ? "TLS 1.2" : "TLS 1.3";
}

std::string EstablishedText(TPeerVersion aVersion) {
  return std::string("TLS connection established: ") + VersionName(aVersion) +
         ", broker certificate subject " + TestPki().ServerSubject + ", issuer " +
         TestPki().CASubject;
}

constexpr TPeerVersion kVersions[] = {TPeerVersion::Tls12, TPeerVersion::Tls13};

// Plays the wire until neither side has more to say: what the client sent
// goes to the peer, and the peer's answer is delivered, at once or one byte
// per delivery.
void Exchange(FakeEventLoop &aLoop, FakeSocketScript &aScript, TTlsTestPeer &aPeer,
              std::size_t &aSeen, bool aByteByByte = false) {
  for (;;) {
    aLoop.RunPending();
    const std::string fromClient = aScript.Sent.substr(aSeen);
    aSeen = aScript.Sent.size();
    if (fromClient.empty())
      return;
    const std::string answer = aPeer.Take(fromClient);
    if (!aByteByByte) {
      aScript.Deliver(answer);
      continue;
    }
    for (const char byte : answer) {
      aScript.Deliver(std::string(1, byte));
      aLoop.RunPending();
    }
  }
}

// A TWSocket on the scripted backend, the peer behind it, and what the
// socket's events said, in order.
struct Session {
  explicit Session(TPeerOptions aPeer = {}, TTlsOptions aTls = TrustingTheTestCA(),
                   std::u16string aHost = u"localhost")
      : peer(aPeer), tls(std::move(aTls)), host(std::move(aHost)) {
    script->Hosts["localhost"] = Loopback();
    socket.OnSessionConnected = [this](TWSocket &, std::uint16_t anErr) {
      events.push_back("connected:" + std::to_string(anErr));
    };
    socket.OnDataAvailable = [this](TWSocket &aSender, std::uint16_t) {
      received += aSender.ReceiveStrA();
    };
    socket.OnSessionClosed = [this](TWSocket &, std::uint16_t anErr) {
      events.push_back("closed:" + std::to_string(anErr));
    };
    socket.OnTlsNotice = [this](TWSocket &, const std::string &aText) { events.push_back(aText); };
  }

  // Starts the connection; the ClientHello has then gone out.
  void Connect() {
    socket.SetAddr(host);
    socket.SetPort(u"8883");
    socket.SetTls(tls);
    socket.Connect();
    loop.RunPending();
  }
  std::string FromClient() {
    const std::string bytes = script->Sent.substr(seen);
    seen = script->Sent.size();
    return bytes;
  }
  void Exchange(bool aByteByByte = false) { ::Exchange(loop, *script, peer, seen, aByteByByte); }
  void Handshake() {
    Connect();
    Exchange();
  }
  void Send(const std::string &aPlain) {
    socket.Send(aPlain.data(), static_cast<int>(aPlain.size()));
  }

  FakeEventLoop loop;
  std::shared_ptr<FakeSocketScript> script = std::make_shared<FakeSocketScript>();
  TWSocket socket{loop, marquo::MakeFakeSocketBackend(loop, script)};
  TTlsTestPeer peer;
  TTlsOptions tls;
  std::u16string host;
  Lines events;
  std::string received;
  std::size_t seen = 0;
};

std::string Pattern(std::size_t aSize, unsigned aSeed) {
  std::mt19937 random(aSeed);
  std::string bytes(aSize, '\0');
  for (char &byte : bytes)
    byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string RecordHeader(unsigned char aType, std::size_t aLength) {
  return std::string{static_cast<char>(aType), 3, 3, static_cast<char>(aLength >> 8),
                     static_cast<char>(aLength & 0xFF)};
}

// ---- the handshake and the data ---------------------------------------------

// The owner must not send MQTT before the broker's certificate has passed
// its check, so the connection is reported only once the handshake is over.
TEST(TlsSession, ConnectionIsReportedOnlyAfterTheHandshakeAndCarriesDataBothWays) {
  for (const TPeerVersion version : kVersions) {
    SCOPED_TRACE(VersionName(version));
    Session s({.Version = version});
    s.Connect();
    EXPECT_FALSE(s.script->Sent.empty()) << "no ClientHello";
    EXPECT_TRUE(s.events.empty());
    EXPECT_NE(s.socket.State(), TSocketState::wsConnected);
    EXPECT_THROW(s.Send("too early"), ESocketException);

    s.Exchange();
    ASSERT_EQ(s.events, (Lines{EstablishedText(version), "connected:0"}));
    EXPECT_TRUE(s.peer.Established());
    EXPECT_EQ(s.peer.ServerName(), "localhost");

    s.Send("ping");
    s.Exchange();
    EXPECT_EQ(s.peer.TakePlain(), "ping");
    s.script->Deliver(s.peer.Encrypt("pong"));
    s.loop.RunPending();
    EXPECT_EQ(s.received, "pong");
  }
}

// A host given as an address is matched against the certificate's
// addresses, and SNI carries names only.
TEST(TlsSession, AddressHostIsMatchedAsAnAddressAndSendsNoServerName) {
  struct Case {
    std::u16string host;
    std::string serverName;
  };
  const Case cases[] = {
      {u"localhost", "localhost"}, {u"127.0.0.1", ""}, {u"::1", ""}, {u"[::1]", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(marquo::Utf16ToUtf8(c.host));
    Session s({}, TrustingTheTestCA(), c.host);
    s.Handshake();
    EXPECT_EQ(s.events, (Lines{EstablishedText(TPeerVersion::Tls13), "connected:0"}));
    EXPECT_EQ(s.peer.ServerName(), c.serverName);
  }
}

// The connect timeout runs until the handshake has ended: a broker that
// takes the connection but never answers the ClientHello gives way to the
// next address, which gets a session of its own.
TEST(TlsSession, AHandshakeWithoutAnswerGivesWayToTheNextAddress) {
  using namespace std::chrono_literals;
  Session s;
  s.script->Hosts["localhost"] = {*marquo::TSocketAddress::Parse("::1"),
                                  *marquo::TSocketAddress::Parse("127.0.0.1")};
  s.socket.OnConnectNotice = [&](TWSocket &, const std::string &aText) {
    s.events.push_back(aText);
  };
  s.socket.SetConnectTimeout(10s);
  s.Connect();
  EXPECT_FALSE(s.FromClient().empty()) << "no ClientHello to the first address";
  s.loop.Advance(10s);
  s.Exchange();
  EXPECT_EQ(s.events, (Lines{"Trying address ::1", "No answer from address ::1 within 10 seconds",
                             "Trying address 127.0.0.1", EstablishedText(TPeerVersion::Tls13),
                             "connected:0"}));
  EXPECT_EQ(s.script->Opened, (Lines{"::1", "127.0.0.1"}));
  EXPECT_EQ(s.peer.ServerName(), "localhost");
  s.loop.Advance(1min);
  EXPECT_EQ(s.socket.State(), TSocketState::wsConnected) << "the timer outlived the handshake";
}

// The broker's first flight cut in two at every byte: the cut may fall in
// any record's header or body, and the handshake must end the same way.
TEST(TlsSession, ServerFlightCutAtAnyByteStillCompletesTheHandshake) {
  for (const TPeerVersion version : kVersions) {
    SCOPED_TRACE(VersionName(version));
    // Each session makes its own flight; its size varies by a byte or two
    // with the signature, so the loop ends at the first flight it cannot
    // cut, having cut every one before it at the next position.
    for (std::size_t cut = 1;; ++cut) {
      Session s({.Version = version});
      s.Connect();
      const std::string flight = s.peer.Take(s.FromClient());
      if (cut >= flight.size())
        break;
      s.script->Deliver(flight.substr(0, cut));
      s.loop.RunPending();
      const bool early = !s.events.empty();
      s.script->Deliver(flight.substr(cut));
      s.Exchange();
      if (early || s.events != Lines{EstablishedText(version), "connected:0"}) {
        ADD_FAILURE() << "cut at " << cut << " of " << flight.size() << ": "
                      << (s.events.empty() ? "no event" : s.events.front());
        return;
      }
    }
  }
}

// One byte per delivery through the whole session: every record of every
// flight, the session tickets and the data arrive cut at every position.
TEST(TlsSession, WholeSessionDeliveredOneByteAtATime) {
  for (const TPeerVersion version : kVersions) {
    SCOPED_TRACE(VersionName(version));
    Session s({.Version = version});
    s.Connect();
    s.Exchange(true);
    ASSERT_EQ(s.events, (Lines{EstablishedText(version), "connected:0"}));
    std::string data = s.peer.Encrypt("one");
    data += s.peer.Encrypt("two");
    for (const char byte : data) {
      s.script->Deliver(std::string(1, byte));
      s.loop.RunPending();
    }
    EXPECT_EQ(s.received, "onetwo");
  }
}

// Several records in one delivery, one ending inside a record, and more
// than one socket read's worth at once: the plaintext comes whole and in
// order, and a record cut at the end of a delivery waits for its rest.
TEST(TlsSession, RecordsBatchedOrCutByTheSocketArriveWholeAndInOrder) {
  const std::string big = Pattern(200 * 1024, 1);
  Session s;
  s.Handshake();
  // One statement per record: the order of the operands of + is not fixed.
  std::string records = s.peer.Encrypt("one");
  records += s.peer.Encrypt("two");
  records += s.peer.Encrypt(big);
  records += s.peer.Encrypt("end");
  s.script->Deliver(records.substr(0, records.size() - 7));
  s.loop.RunPending();
  EXPECT_TRUE(s.received == "onetwo" + big) << "the last record is not complete yet";
  s.script->Deliver(records.substr(records.size() - 7));
  s.loop.RunPending();
  EXPECT_TRUE(s.received == "onetwo" + big + "end") << s.received.size() << " bytes";
}

// Ciphertext the socket takes only in part waits in the send buffer and
// leaves in order, so the broker decrypts exactly what was sent.
TEST(TlsSession, SendTheSocketTakesInPartsDecryptsExactly) {
  const std::string big = Pattern(50 * 1024, 2);
  Session s;
  s.Handshake();
  s.script->SendRoom = 100;
  s.Send("first ");
  s.Send(big);
  s.Send(" last");
  ASSERT_GT(s.socket.BufferedBytes(), 0u);
  for (int round = 0; round < 1000 && s.socket.BufferedBytes() > 0; ++round) {
    s.script->GrantRoom(777);
    s.loop.RunPending();
  }
  EXPECT_EQ(s.socket.BufferedBytes(), 0u);
  s.Exchange();
  EXPECT_TRUE(s.peer.TakePlain() == "first " + big + " last");
  EXPECT_FALSE(s.peer.Failed());
}

// The same while the handshake runs: a socket with little room must not
// stall the ClientHello or the client's second flight.
TEST(TlsSession, HandshakeBytesTheSocketTakesInPartsStillGoOut) {
  for (const TPeerVersion version : kVersions) {
    SCOPED_TRACE(VersionName(version));
    Session s({.Version = version});
    s.script->SendRoom = 50;
    s.Connect();
    for (int round = 0; round < 200 && !s.peer.Established(); ++round) {
      s.script->GrantRoom(50);
      s.Exchange();
    }
    EXPECT_EQ(s.events, (Lines{EstablishedText(version), "connected:0"}));
  }
}

TEST(TlsSession, CloseNotifyEndsTheSessionEitherWay) {
  {
    SCOPED_TRACE("the client closes");
    Session s;
    s.Handshake();
    s.socket.Close();
    s.peer.Take(s.FromClient());
    EXPECT_TRUE(s.peer.ClientClosed()) << "no close_notify went out before the close";
    EXPECT_EQ(s.events.back(), "closed:0");
  }
  {
    SCOPED_TRACE("the broker closes");
    Session s;
    s.Handshake();
    std::string records = s.peer.Encrypt("last words");
    records += s.peer.CloseNotify();
    s.script->Deliver(records);
    s.loop.RunPending();
    EXPECT_EQ(s.received, "last words") << "data before the close_notify was lost";
    EXPECT_EQ(s.events.back(), "closed:0");
    EXPECT_EQ(s.socket.State(), TSocketState::wsClosed);
  }
}

// ---- refusals ---------------------------------------------------------------

// A certificate that fails the check is named in words, and the attempt
// then ends as a failed connection.
TEST(TlsSession, RefusedCertificateIsNamedBeforeTheFailedConnection) {
  const std::string subject =
      "subject " + TestPki().ServerSubject + ", issuer " + TestPki().CASubject;
  struct Case {
    const char *name;
    TPeerCertificate certificate;
    std::string caFile;
    std::u16string host;
    std::string text;
  };
  const Case cases[] = {
      {"CA not trusted", TPeerCertificate::Good, TestPki().OtherCAFile, u"localhost",
       "TLS handshake failed: the broker's certificate is not trusted (unable to get local "
       "issuer certificate): " +
           subject},
      {"expired", TPeerCertificate::Expired, TestPki().CAFile, u"localhost",
       "TLS handshake failed: the broker's certificate expired on 2021-01-01 00:00:00 UTC: " +
           subject},
      {"not yet valid", TPeerCertificate::NotYetValid, TestPki().CAFile, u"localhost",
       "TLS handshake failed: the broker's certificate is not valid before 2099-01-01 00:00:00 "
       "UTC: " +
           subject},
      {"for another name", TPeerCertificate::OtherName, TestPki().CAFile, u"localhost",
       "TLS handshake failed: the broker's certificate is for DNS:broker.example, IP:10.9.8.7, "
       "not for localhost"},
      {"for another address", TPeerCertificate::Good, TestPki().CAFile, u"127.0.0.2",
       "TLS handshake failed: the broker's certificate is for DNS:localhost, IP:127.0.0.1, "
       "IP:::1, not for 127.0.0.2"},
      {"for another IPv6 address", TPeerCertificate::Good, TestPki().CAFile, u"[::2]",
       "TLS handshake failed: the broker's certificate is for DNS:localhost, IP:127.0.0.1, "
       "IP:::1, not for ::2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const TPeerVersion version : kVersions) {
      SCOPED_TRACE(VersionName(version));
      TTlsOptions options;
      options.CAFile = c.caFile;
      Session s({.Certificate = c.certificate, .Version = version}, options, c.host);
      s.Handshake();
      EXPECT_EQ(s.events, (Lines{c.text, "connected:12000", "closed:0"}));
      EXPECT_EQ(s.socket.State(), TSocketState::wsClosed);
      const auto chain = s.socket.TlsPeerChain();
      ASSERT_FALSE(chain.empty()) << "the refused certificate is not kept for display";
      EXPECT_EQ(chain.front().Subject, c.certificate == TPeerCertificate::OtherName
                                           ? "CN=broker.example, O=Marquo Test"
                                           : TestPki().ServerSubject);
    }
  }
}

// A broker that asks for a client certificate. In TLS 1.3 it answers the
// client's last flight, after the client has seen the handshake end, so
// the refusal comes as the end of an established connection there.
TEST(TlsSession, ClientCertificateIsShownAndItsRefusalNamed) {
  const std::string none =
      "TLS handshake failed: the broker asks for a client certificate and none is set (CertFile)";
  const std::string refused =
      "TLS handshake failed: the broker refused the client certificate (tlsv1 alert unknown ca)";
  struct Case {
    const char *name;
    TPeerVersion version;
    std::string certFile;
    Lines events;
  };
  const std::string established12 = EstablishedText(TPeerVersion::Tls12);
  const std::string established13 = EstablishedText(TPeerVersion::Tls13);
  const Case cases[] = {
      {"none set, TLS 1.2", TPeerVersion::Tls12, "", {none, "connected:12000", "closed:0"}},
      {"none set, TLS 1.3",
       TPeerVersion::Tls13,
       "",
       {established13, "connected:0", none, "closed:12000"}},
      {"of the broker's CA, TLS 1.2",
       TPeerVersion::Tls12,
       TestPki().ClientCertFile,
       {established12, "connected:0"}},
      {"of the broker's CA, TLS 1.3",
       TPeerVersion::Tls13,
       TestPki().ClientCertFile,
       {established13, "connected:0"}},
      {"of another CA, TLS 1.2",
       TPeerVersion::Tls12,
       TestPki().ForeignClientCertFile,
       {refused, "connected:12000", "closed:0"}},
      {"of another CA, TLS 1.3",
       TPeerVersion::Tls13,
       TestPki().ForeignClientCertFile,
       {established13, "connected:0", refused, "closed:12000"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TTlsOptions options = TrustingTheTestCA();
    options.CertFile = c.certFile;
    options.KeyFile = c.certFile.empty() ? "" : TestPki().ClientKeyFile;
    Session s({.Version = c.version, .RequireClientCert = true}, options);
    s.Handshake();
    EXPECT_EQ(s.events, c.events);
  }
}

TEST(TlsSession, PeerThatHangsUpDuringTheHandshakeIsTold) {
  struct Case {
    const char *name;
    bool someBytes; // part of the broker's first flight came first
    std::uint16_t error;
    std::string text;
  };
  const Case cases[] = {
      {"reset before any answer", false, 10054,
       "TLS handshake failed: the connection was reset before the broker answered"},
      {"closed before any answer", false, 0,
       "TLS handshake failed: the connection was closed before the broker answered"},
      {"closed inside the first flight", true, 0,
       "TLS handshake failed: the connection was closed during the handshake"},
      {"reset inside the first flight", true, 10054,
       "TLS handshake failed: the connection was reset during the handshake"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Connect();
    const std::string flight = s.peer.Take(s.FromClient());
    if (c.someBytes)
      s.script->Deliver(flight.substr(0, flight.size() / 2));
    s.script->PeerClose(c.error);
    s.loop.RunPending();
    EXPECT_EQ(s.events, (Lines{c.text, "connected:12000", "closed:0"}));
    EXPECT_EQ(s.socket.State(), TSocketState::wsClosed);
  }
}

// A broker that ends an established session says nothing more, so how it
// ended is all there is to tell: cut inside a record, gone before any
// application data (where a refused client certificate shows under TLS 1.3
// once its alert is lost to the reset), or an ordinary close after data.
TEST(TlsSession, BrokerThatEndsAnEstablishedSessionIsTold) {
  struct Case {
    const char *name;
    bool dataFirst;      // a whole record of application data came first
    bool halfRecord;     // then half of one more
    std::uint16_t error; // how the connection ended
    Lines events;
  };
  const Case cases[] = {
      {"closed inside a record",
       true,
       true,
       0,
       {"TLS connection broken: the broker closed the connection in the middle of a record",
        "closed:12000"}},
      {"reset inside a record",
       true,
       true,
       10054,
       {"TLS connection broken: the broker reset the connection in the middle of a record",
        "closed:12000"}},
      {"reset before any application data",
       false,
       false,
       10054,
       {"TLS handshake failed: the broker reset the connection right after the handshake; it may "
        "require a client certificate, and none is set (CertFile)",
        "closed:12000"}},
      {"closed after application data", true, false, 0, {"closed:0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Handshake();
    s.events.clear();
    if (c.dataFirst) {
      s.script->Deliver(s.peer.Encrypt("first"));
      s.loop.RunPending();
    }
    if (c.halfRecord) {
      const std::string record = s.peer.Encrypt("lost");
      s.script->Deliver(record.substr(0, record.size() / 2));
      s.loop.RunPending();
    }
    s.script->PeerClose(c.error);
    s.loop.RunPending();
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.received, c.dataFirst ? "first" : "");
  }
}

// After the handshake, a record the session cannot use breaks the
// connection: it is closed with the TLS failure, not left open reading.
TEST(TlsSession, BrokenRecordAfterTheHandshakeClosesTheConnection) {
  const std::string prefix = "TLS connection broken: ";
  struct Case {
    const char *name;
    std::string bytes;
    std::string text; // the whole text, or empty: any OpenSSL reason
  };
  const Case cases[] = {
      {"application data of random bytes", RecordHeader(23, 64) + Pattern(64, 3), ""},
      {"a handshake record of random bytes", RecordHeader(22, 64) + Pattern(64, 4), ""},
      {"an alert of random bytes", RecordHeader(21, 2) + Pattern(2, 5), ""},
      {"a record longer than TLS allows", RecordHeader(23, kMaxTlsRecordBody + 1),
       prefix + "the broker announced a record of 18433 bytes, more than TLS allows"},
      {"a record of 65535 bytes", RecordHeader(23, 0xFFFF),
       prefix + "the broker announced a record of 65535 bytes, more than TLS allows"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const TPeerVersion version : kVersions) {
      SCOPED_TRACE(VersionName(version));
      Session s({.Version = version});
      s.Handshake();
      s.events.clear();
      s.script->Deliver(c.bytes);
      s.loop.RunPending();
      ASSERT_EQ(s.events.size(), 2u);
      if (c.text.empty()) {
        EXPECT_EQ(s.events[0].rfind(prefix, 0), 0u) << s.events[0];
        EXPECT_GT(s.events[0].size(), prefix.size() + 3) << "no reason given";
      } else {
        EXPECT_EQ(s.events[0], c.text);
      }
      EXPECT_EQ(s.events[1], "closed:12000");
      EXPECT_FALSE(s.script->IsOpen());
    }
  }
}

// A hostile broker streams 16 MiB of records that announce the largest
// body TLS allows, or more, in many deliveries. The connection must give
// up on the first record it cannot use rather than keep reading: what it
// holds is then at most one record (header and kMaxTlsRecordBody) plus
// one delivery, whatever the stream's length.
TEST(TlsSession, HostileStreamIsRefusedWithinOneRecord) {
  constexpr std::size_t kHostile = 16 * 1024 * 1024;
  constexpr std::size_t kPiece = 16 * 1024;
  struct Case {
    const char *name;
    bool handshake; // sent after the handshake, or as the first answer
    std::string record;
    std::string prefix;
  };
  // A handshake record whose message claims to be a ServerHello of 16 MiB.
  std::string hugeHello = RecordHeader(22, kMaxTlsRecordBody) + "\x02\xFF\xFF\xFF";
  hugeHello.resize(kTlsRecordHeader + kMaxTlsRecordBody, '\0');
  const Case cases[] = {
      {"the largest records TLS allows, after the handshake", true,
       RecordHeader(23, kMaxTlsRecordBody) + Pattern(kMaxTlsRecordBody, 6),
       "TLS connection broken: "},
      {"records of 65535 bytes, after the handshake", true,
       RecordHeader(23, 0xFFFF) + Pattern(0xFFFF, 7), "TLS connection broken: "},
      {"a ServerHello of 16 MiB over the largest records", false, hugeHello,
       "TLS handshake failed: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    if (c.handshake)
      s.Handshake();
    else
      s.Connect();
    s.events.clear();
    std::size_t delivered = 0;
    std::size_t offset = 0;
    while (delivered < kHostile && s.script->IsOpen()) {
      std::string piece;
      while (piece.size() < kPiece) {
        const std::size_t take = std::min(kPiece - piece.size(), c.record.size() - offset);
        piece.append(c.record, offset, take);
        offset = (offset + take) % c.record.size();
      }
      s.script->Deliver(piece);
      s.loop.RunPending();
      delivered += piece.size();
    }
    EXPECT_FALSE(s.script->IsOpen());
    EXPECT_LE(delivered, kTlsRecordHeader + kMaxTlsRecordBody + kPiece);
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.front().rfind(c.prefix, 0), 0u) << s.events.front();
  }
}

// ---- the MQTT client over TLS -----------------------------------------------

namespace client = marquo::test::client;

class TlsClientTest : public client::ClientTest {
protected:
  TlsClientTest() {
    script->Hosts["localhost"] = Loopback();
    client.SetHost(u"mqtts://localhost");
    client.SetPort(8883);
    client.SetTlsOptions(TrustingTheTestCA());
  }
  void Exchange() { ::Exchange(loop, *script, peer, wire); }
  // The MQTT packets the peer decrypted since the last look.
  Lines Decrypted() {
    recorder.Lines.clear();
    broker.Parse(peer.TakePlain());
    Lines packets;
    for (const std::string &line : recorder.Lines)
      if (line.rfind("Header", 0) != 0)
        packets.push_back(line);
    return packets;
  }

  TTlsTestPeer peer;
  std::size_t wire = 0;
};

TEST_F(TlsClientTest, MqttSessionRunsInsideTls) {
  using namespace std::chrono_literals;
  client.Activate(true);
  loop.Advance(100ms);
  Exchange();
  EXPECT_EQ(script->Sent.find("MQIsdp"), std::string::npos) << "CONNECT went out in the clear";
  EXPECT_EQ(Decrypted(),
            (Lines{"Connect MQIsdp 3 client=CID50731 user= password= keepalive=10 clean=0"}));

  script->Deliver(peer.Encrypt(marquo::test::Bytes(client::kConnAckAccepted)));
  loop.RunPending();
  EXPECT_TRUE(client.Online());
  script->Deliver(peer.Encrypt(marquo::test::Bytes("30 07 00 03 61 2F 62 68 69")));
  loop.RunPending();
  EXPECT_EQ(
      events,
      (Lines{"0 enabled", "100 mon Connecting to mqtts://localhost on Port 8883",
             "100 mon Trying address 127.0.0.1", "100 mon " + EstablishedText(TPeerVersion::Tls13),
             "100 mon Trying MQTT 3.1", "100 mon Connection ACCEPTED",
             "100 mon The broker accepted MQTT 3.1", "100 online", "100 msg 0 0 a/b hi"}));
}

// The wrong port for the transport, and a trust file that is not there:
// each is said once in words, and the client tries again six seconds
// later as after any failed attempt.
TEST(TlsClient, TransportMixUpsAreNamedAndRetried) {
  using namespace std::chrono_literals;
  struct Case {
    const char *name;
    std::u16string host;
    std::int32_t port;
    std::string caFile;
    std::string answer; // the broker's first bytes, in hex
    std::string failure;
    int opens; // sockets each attempt opens
  };
  const Case cases[] = {
      {"TLS alert to a plain client", u"localhost", 1883, "", "15 03 03 00 02 02 28",
       "Connection failed: the broker expects TLS on this port; use port 8883 or mqtts://", 1},
      {"plain CONNACK to a TLS client", u"mqtts://localhost", 8883, TestPki().CAFile, "20 02 00 00",
       "TLS handshake failed: the broker speaks plain MQTT on this port; use port 1883 or "
       "mqtt://",
       1},
      {"CAFile that does not exist", u"mqtts://localhost", 8883, "/nonexistent/marquo/ca.pem", "",
       "Connection failed: the CAFile /nonexistent/marquo/ca.pem cannot be read: No such file "
       "or directory",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    client::Rig rig;
    rig.script->Hosts["localhost"] = Loopback();
    Lines texts;
    rig.client.OnMon = [&](marquo::TComponent &, const std::u16string &aStr) {
      // The protocol version does not matter here.
      if (aStr.rfind(u"Trying MQTT", 0) != 0)
        texts.push_back(std::to_string(rig.loop.Now().count()) + " " + marquo::Utf16ToUtf8(aStr));
    };
    rig.client.SetHost(c.host);
    rig.client.SetPort(c.port);
    TTlsOptions options;
    options.CAFile = c.caFile;
    rig.client.SetTlsOptions(options);
    rig.client.Activate(true);
    rig.loop.Advance(100ms);
    EXPECT_EQ(rig.script->Opens, c.opens);
    if (!c.answer.empty()) {
      rig.script->Deliver(marquo::test::Bytes(c.answer));
      rig.loop.RunPending();
    }
    EXPECT_FALSE(rig.script->IsOpen());
    rig.loop.Advance(6000ms);
    const std::string connecting =
        "Connecting to " + marquo::Utf16ToUtf8(c.host) + " on Port " + std::to_string(c.port);
    // A CAFile that is still missing fails the second attempt too; what
    // the second attempt says after its first line is left out. A TLS
    // failure is said once, by the TLS notice.
    Lines expected{"100 " + connecting};
    if (c.opens != 0)
      expected.push_back("100 Trying address 127.0.0.1");
    expected.push_back("100 " + c.failure);
    expected.push_back("6100 " + connecting);
    texts.resize(std::min(texts.size(), expected.size()));
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(rig.script->Opens, 2 * c.opens);
  }
}

TEST(TlsClient, HostSchemeForceFlagAndPortChooseTheTransport) {
  struct Case {
    std::u16string host;
    std::int32_t port;
    bool force;
    std::u16string expectedHost;
    bool tls;
  };
  const Case cases[] = {
      {u"mqtts://broker.local", 1883, false, u"broker.local", true},
      {u"ssl://broker.local", 1883, false, u"broker.local", true},
      {u"MQTTS://broker.local", 1883, false, u"broker.local", true},
      {u"Ssl://broker.local", 1883, false, u"broker.local", true},
      {u"mqtt://broker.local", 8883, false, u"broker.local", false},
      {u"TCP://broker.local", 8883, false, u"broker.local", false},
      {u"mqtt://broker.local", 1883, true, u"broker.local", false},
      {u"broker.local", 8883, false, u"broker.local", true},
      {u"broker.local", 1883, false, u"broker.local", false},
      {u"broker.local", 1883, true, u"broker.local", true},
      {u"10.0.0.1", 8883, false, u"10.0.0.1", true},
      {u"mqtts://broker.local/", 8883, false, u"broker.local", true},
      {u"broker.local//", 1883, false, u"broker.local", false},
      {u"mqtts:/broker.local", 1883, false, u"mqtts:/broker.local", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(marquo::Utf16ToUtf8(c.host) + " port " + std::to_string(c.port) +
                 (c.force ? " forced" : ""));
    const marquo::TBrokerEndpoint endpoint = marquo::ResolveBrokerEndpoint(c.host, c.port, c.force);
    EXPECT_EQ(marquo::Utf16ToUtf8(endpoint.Host), marquo::Utf16ToUtf8(c.expectedHost));
    EXPECT_EQ(endpoint.Tls, c.tls);
  }
}

} // namespace

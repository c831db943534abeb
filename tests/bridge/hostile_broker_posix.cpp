// hostile_broker: a fake MQTT broker on 127.0.0.1 that answers each
// connection of the bridge with one kind of garbage, for the end-to-end
// test of what a broken or hostile broker can do to the bridge
// (bridge_e2e_test.sh, cases hostile and tls_hostile).
//
//   hostile_broker [--command-only] PORT-FILE WHAT [SECONDS]
//   hostile_broker --tls CERT KEY PORT-FILE WHAT [SECONDS]
//
// With --command-only only the last scenario, command, is served.
//
// Without --tls it speaks plain MQTT, one connection per scenario, in this
// order:
//
//   five-length-bytes   a remaining length with a fifth length byte
//   huge-announcement   a PUBLISH announcing 256 MiB, followed by 64 MiB of it
//   topic-past-body     a PUBLISH whose topic length runs past its body
//   connack-repeated    the CONNACK sent 1000 times more
//   unknown-types       packets of the reserved types 0 and 15
//   random-bytes        1 MiB of pseudo-random bytes
//   command             a well-behaved session: CONNACK, SUBACK, then a
//                       voice command on a topic the bridge did not
//                       subscribe to (kElsewhereTopic, asking for
//                       kElsewhereCommand), which a broker can send but the
//                       bridge must not carry out, and one voice command as
//                       a QoS 0 PUBLISH on the topic the bridge subscribed to
//
// Each of these garbage scenarios starts with a CONNACK that accepts the
// connection.
//
// With --tls it is a TLS broker with the certificate CERT and its key KEY
// (PEM), and the garbage goes after the transport instead:
//
//   garbage-hello       4 KiB of pseudo-random bytes instead of the server's
//                       hello, the first byte no TLS content type
//   mqtt-answer         a CONNACK instead of the server's hello, as a plain
//                       MQTT broker on the port would answer
//   oversize-record     a record header announcing 65535 bytes, followed by
//                       1 MiB
//   garbage-records     a real handshake, then 64 well-formed application
//                       data record headers with random bodies, written
//                       past the session straight to the socket
//   cut-mid-record      a real handshake, CONNACK and SUBACK, then the first
//                       half of the record that carries a voice command,
//                       and the connection closed
//   huge-announcement-in-tls
//                       a real handshake, CONNACK, then through the session
//                       a PUBLISH announcing 256 MiB and 64 MiB of its body
//   command             the well-behaved session above, through TLS
//
// The bridge may drop the connection (a broken stream) or may skip what it
// cannot use and stay (what the codec does with a packet of a size or type
// it does not take); the fake then closes the connection itself after a
// short grace, and the bridge has to come back. One line per scenario on
// standard output: "NAME dropped by the bridge" or "NAME closed by the
// broker"; "done" after the command was sent and the bridge has been given
// a moment to act on it.
//
// Writes the port it listens on to PORT-FILE. WHAT is the text of the voice
// command of the last scenario. Every wait is bounded; after SECONDS
// (default 150) in all it gives up with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point gDeadline;

[[noreturn]] void Fail(const std::string &aWhy) {
  std::printf("fail: %s\n", aWhy.c_str());
  std::fflush(stdout);
  std::exit(1);
}

int MillisecondsLeft() {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(gDeadline - Clock::now()).count();
  if (left <= 0)
    Fail("out of time");
  return static_cast<int>(left);
}

// A connected socket, closed when it goes.
class TSocket {
public:
  explicit TSocket(int aFd) : FFd(aFd) {}
  TSocket(const TSocket &) = delete;
  TSocket &operator=(const TSocket &) = delete;
  ~TSocket() {
    if (FFd >= 0)
      close(FFd);
  }
  int Fd() const { return FFd; }

private:
  int FFd;
};

// Waits up to aMs for bytes; returns what was read, and sets aClosed when
// the peer has closed or reset the connection. The sockets of TLS sessions
// do not block, so a read that finds nothing after all is not a close.
std::string ReadSome(int aFd, int aMs, bool &aClosed) {
  aClosed = false;
  pollfd entry{aFd, POLLIN, 0};
  const int ready = poll(&entry, 1, std::min(aMs, MillisecondsLeft()));
  if (ready <= 0)
    return {};
  char buffer[65536];
  const ssize_t count = recv(aFd, buffer, sizeof buffer, 0);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return {};
  if (count <= 0) {
    aClosed = true;
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(count));
}

// Sends all of aBytes unless the peer goes away; false when it did.
bool SendAll(int aFd, const std::string &aBytes) {
  std::size_t sent = 0;
  while (sent < aBytes.size()) {
    pollfd entry{aFd, POLLOUT, 0};
    if (poll(&entry, 1, MillisecondsLeft()) <= 0)
      return false;
    const ssize_t count = send(aFd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (count <= 0)
      return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// The way MQTT packets travel to and from the bridge: the bare socket, or
// a TLS session on it.
class TLink {
public:
  TLink() = default;
  TLink(const TLink &) = delete;
  TLink &operator=(const TLink &) = delete;
  virtual ~TLink() = default;
  // Waits up to aMs for bytes, as ReadSome does.
  virtual std::string Read(int aMs, bool &aClosed) = 0;
  // Sends all of aBytes; false when the bridge went away.
  virtual bool Send(const std::string &aBytes) = 0;
};

class TPlainLink final : public TLink {
public:
  explicit TPlainLink(int aFd) : FFd(aFd) {}
  std::string Read(int aMs, bool &aClosed) override { return ReadSome(FFd, aMs, aClosed); }
  bool Send(const std::string &aBytes) override { return SendAll(FFd, aBytes); }

private:
  int FFd;
};

template <auto Free> struct TDeleter {
  template <class T> void operator()(T *aPointer) const { Free(aPointer); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, TDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, TDeleter<SSL_free>>;

// OpenSSL's reason for the most recent failure, and its queue emptied.
std::string SslErrorText() {
  unsigned long last = 0;
  while (const unsigned long code = ERR_get_error())
    last = code;
  if (last == 0)
    return "no reason given";
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

SslCtxPtr ServerContext(const std::string &aCertificate, const std::string &aKey) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_use_certificate_chain_file(context.get(), aCertificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), aKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1)
    Fail("cannot use " + aCertificate + " and " + aKey + ": " + SslErrorText());
  return context;
}

// The server's side of a TLS session on an accepted socket. The socket is
// made non-blocking, so that an OpenSSL call that has to wait does so in
// poll, with a bound; it stays the caller's, who closes it.
class TTlsLink final : public TLink {
public:
  TTlsLink(SSL_CTX *aContext, int aFd) : FFd(aFd), FSsl(SSL_new(aContext)) {
    const int flags = fcntl(aFd, F_GETFL);
    if (flags < 0 || fcntl(aFd, F_SETFL, flags | O_NONBLOCK) != 0)
      Fail("cannot make the socket non-blocking");
    // Separate BIOs for reading and writing, so the writing one can be
    // swapped for memory on its own (SealAside).
    BIO *reading = BIO_new_socket(aFd, BIO_NOCLOSE);
    BIO *writing = BIO_new_socket(aFd, BIO_NOCLOSE);
    if (!FSsl || reading == nullptr || writing == nullptr) {
      BIO_free(reading);
      BIO_free(writing);
      Fail("cannot make a TLS session: " + SslErrorText());
    }
    SSL_set_bio(FSsl.get(), reading, writing);
    SSL_set_accept_state(FSsl.get());
  }

  // The handshake; a bridge that does not complete it fails the run, since
  // every scenario that calls this needs an established session.
  void Accept() {
    int result = 0;
    if (Drive([this] { return SSL_accept(FSsl.get()); }, 10000, result) != TOutcome::Done)
      Fail("the TLS handshake with the bridge did not complete: " + FReason);
  }

  std::string Read(int aMs, bool &aClosed) override {
    aClosed = false;
    char buffer[16384];
    int result = 0;
    switch (Drive([&] { return SSL_read(FSsl.get(), buffer, sizeof buffer); }, aMs, result)) {
    case TOutcome::Done:
      return std::string(buffer, static_cast<std::size_t>(result));
    case TOutcome::TimedOut:
      return {};
    case TOutcome::Ended:
      break;
    }
    aClosed = true;
    return {};
  }

  bool Send(const std::string &aBytes) override {
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(aBytes.size() - sent, 65536));
      int result = 0;
      // A write that has to wait is repeated with the same arguments, as
      // OpenSSL requires; without partial writes it then takes all of them.
      if (Drive([&] { return SSL_write(FSsl.get(), aBytes.data() + sent, chunk); },
                MillisecondsLeft(), result) != TOutcome::Done)
        return false;
      sent += static_cast<std::size_t>(result);
    }
    return true;
  }

  // The records that carry aPlain, encrypted and authenticated as the
  // session would send them, but kept instead of sent: the session writes
  // into memory from now on, so the caller decides what of them reaches
  // the socket.
  std::string SealAside(const std::string &aPlain) {
    BIO *memory = BIO_new(BIO_s_mem());
    if (memory == nullptr)
      Fail("cannot make a memory BIO");
    SSL_set0_wbio(FSsl.get(), memory); // the session owns it from here
    ERR_clear_error();
    if (SSL_write(FSsl.get(), aPlain.data(), static_cast<int>(aPlain.size())) <= 0)
      Fail("cannot seal a record: " + SslErrorText());
    char *data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    if (size <= 0)
      Fail("the session wrote no record");
    return std::string(data, static_cast<std::size_t>(size));
  }

private:
  enum class TOutcome { Done, TimedOut, Ended };

  // Repeats aCall until it succeeds, waiting on the socket for what OpenSSL
  // asks for, up to aMs in all; Ended when the bridge closed, reset or
  // broke the session. aResult is the successful call's result.
  TOutcome Drive(const std::function<int()> &aCall, int aMs, int &aResult) {
    const auto end = Clock::now() + std::chrono::milliseconds(aMs);
    for (;;) {
      ERR_clear_error();
      aResult = aCall();
      if (aResult > 0)
        return TOutcome::Done;
      const int error = SSL_get_error(FSsl.get(), aResult);
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        FReason = error == SSL_ERROR_ZERO_RETURN ? std::string("the bridge closed the session")
                  : error == SSL_ERROR_SYSCALL   ? std::string("the connection ended")
                                                 : SslErrorText();
        return TOutcome::Ended;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd entry{FFd, events, 0};
      if (left <= 0 || poll(&entry, 1, std::min(static_cast<int>(left), MillisecondsLeft())) <= 0) {
        FReason = "no answer in time";
        return TOutcome::TimedOut;
      }
    }
  }

  int FFd;
  SslPtr FSsl;
  std::string FReason;
};

// Reads until one whole packet of aType (the high nibble of its first byte)
// has arrived; the rest of what came is kept in aPending. Returns its body.
std::string ReadPacket(TLink &aLink, std::string &aPending, int aType) {
  for (;;) {
    // The fixed header: a first byte and up to four length bytes.
    std::size_t at = 1;
    std::uint32_t length = 0;
    bool complete = false;
    for (unsigned shift = 0; at < aPending.size() && shift < 28; shift += 7) {
      const auto byte = static_cast<unsigned char>(aPending[at++]);
      length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (complete && aPending.size() >= at + length) {
      const int type = static_cast<unsigned char>(aPending[0]) >> 4;
      std::string body = aPending.substr(at, length);
      aPending.erase(0, at + length);
      if (type == aType)
        return body;
      continue;
    }
    bool closed = false;
    aPending += aLink.Read(1000, closed);
    if (closed)
      Fail("the bridge closed the connection while the fake waited for packet type " +
           std::to_string(aType));
  }
}

std::string Connack() { return std::string("\x20\x02\x00\x00", 4); }

std::string Utf8String(const std::string &aText) {
  return std::string{static_cast<char>(aText.size() >> 8), static_cast<char>(aText.size() & 0xFF)} +
         aText;
}

std::string RemainingLength(std::size_t aValue) {
  std::string bytes;
  do {
    auto digit = static_cast<unsigned char>(aValue % 128);
    aValue /= 128;
    if (aValue > 0)
      digit |= 0x80;
    bytes += static_cast<char>(digit);
  } while (aValue > 0);
  return bytes;
}

std::string Publish(const std::string &aTopic, const std::string &aMessage) {
  const std::string body = Utf8String(aTopic) + aMessage;
  return "\x30" + RemainingLength(body.size()) + body;
}

// A voice command in the voice service's envelope.
std::string Envelope(const std::string &aWhat) {
  return "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"" + aWhat + "\\\"}\"]}";
}

std::string Noise(std::size_t aSize, std::uint32_t aSeed) {
  std::mt19937 random(aSeed);
  std::string noise(aSize, '\0');
  for (char &byte : noise)
    byte = static_cast<char>(random() & 0xFF);
  return noise;
}

// 268435455 bytes, the most four length bytes can say.
std::string HugePublishHeader() { return std::string("\x30\xFF\xFF\xFF\x7F", 5); }

struct TScenario {
  const char *name;
  std::string bytes; // sent after the CONNACK
};

std::vector<TScenario> GarbageScenarios() {
  std::vector<TScenario> scenarios;
  scenarios.push_back({"five-length-bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6)});
  // The first 64 MiB follow the announcement, enough for a reader that
  // buffers what is announced to show it in its memory.
  scenarios.push_back({"huge-announcement", HugePublishHeader() + std::string(64 << 20, 'x')});
  scenarios.push_back({"topic-past-body", std::string("\x30\x05\x00\x10\x61\x62\x63", 7)});
  std::string connacks;
  for (int i = 0; i < 1000; ++i)
    connacks += Connack();
  scenarios.push_back({"connack-repeated", connacks});
  scenarios.push_back(
      {"unknown-types", std::string("\x00\x00\xF0\x02\x00\x00\x00\x03\x01\x02\x03", 11)});
  scenarios.push_back({"random-bytes", Noise(1 << 20, 20261211)});
  return scenarios;
}

int Accept(int aListener) {
  pollfd entry{aListener, POLLIN, 0};
  if (poll(&entry, 1, MillisecondsLeft()) <= 0)
    Fail("the bridge did not connect again");
  const int fd = accept(aListener, nullptr, nullptr);
  if (fd < 0)
    Fail("accept failed");
  return fd;
}

// The grace the bridge has to drop the connection once a scenario has been
// served; what it sends meanwhile (a PINGREQ, a SUBSCRIBE, a TLS alert) is
// ignored. Prints who ended the connection.
void Conclude(int aFd, const char *aName, bool aDropped) {
  const auto graceEnd = Clock::now() + std::chrono::seconds(2);
  while (!aDropped && Clock::now() < graceEnd) {
    bool closed = false;
    ReadSome(aFd, 100, closed);
    aDropped = closed;
  }
  std::printf("%s %s\n", aName, aDropped ? "dropped by the bridge" : "closed by the broker");
  std::fflush(stdout);
}

// Serves one garbage scenario on a new connection and says who ended it.
void RunGarbage(int aListener, const TScenario &aScenario) {
  const TSocket client(Accept(aListener));
  TPlainLink link(client.Fd());
  std::string pending;
  ReadPacket(link, pending, 1); // CONNECT
  Conclude(client.Fd(), aScenario.name, !SendAll(client.Fd(), Connack() + aScenario.bytes));
}

// The first topic of a SUBSCRIBE's body.
std::string SubscribedTopic(const std::string &aSubscribe) {
  if (aSubscribe.size() < 5)
    Fail("a SUBSCRIBE without a topic");
  const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(aSubscribe[2]))
                                 << 8 |
                             static_cast<unsigned char>(aSubscribe[3]);
  return aSubscribe.substr(4, length);
}

// The SUBACK that grants QoS 0 to the SUBSCRIBE with this body.
std::string Suback(const std::string &aSubscribe) {
  return std::string("\x90\x03", 2) + aSubscribe.substr(0, 2) + '\0';
}

// The topic and the command of the message the bridge never asked for.
const std::string kElsewhereTopic = "elsewhere/voice";
const std::string kElsewhereCommand = "Find Game From Elsewhere";

// CONNACK, SUBACK, a voice command on a topic the bridge did not subscribe
// to, one on the subscribed topic, and a moment for the bridge to act on
// them.
void ServeCommand(TLink &aLink, const std::string &aWhat) {
  std::string pending;
  ReadPacket(aLink, pending, 1); // CONNECT
  if (!aLink.Send(Connack()))
    Fail("the bridge dropped a well-behaved connection");
  const std::string subscribe = ReadPacket(aLink, pending, 8);
  if (!aLink.Send(Suback(subscribe) + Publish(kElsewhereTopic, Envelope(kElsewhereCommand)) +
                  Publish(SubscribedTopic(subscribe), Envelope(aWhat))))
    Fail("the bridge dropped the connection before the command");
  // The connection stays open a moment, so the bridge acts on the command
  // before anything else happens to it.
  bool closed = false;
  aLink.Read(2000, closed);
  std::printf("done\n");
  std::fflush(stdout);
}

void RunCommand(int aListener, const std::string &aWhat) {
  const TSocket client(Accept(aListener));
  TPlainLink link(client.Fd());
  ServeCommand(link, aWhat);
}

// ---- the TLS scenarios ------------------------------------------------------

// Reads the bridge's first record, which must be the ClientHello: a bridge
// that was told to use TLS and starts with anything else is at fault. The
// whole record is read, so closing the socket later finds nothing unread
// and ends with a close rather than a reset.
void ReadClientHello(int aFd) {
  std::string hello;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (hello.size() < 5 ||
         hello.size() < 5 + (static_cast<std::size_t>(static_cast<unsigned char>(hello[3])) << 8 |
                             static_cast<unsigned char>(hello[4]))) {
    if (Clock::now() >= end)
      Fail("no whole ClientHello from the bridge");
    bool closed = false;
    hello += ReadSome(aFd, 100, closed);
    if (closed)
      Fail("the bridge closed the connection before its ClientHello");
    if (!hello.empty() && hello[0] != '\x16')
      Fail("the bridge began with something other than a TLS handshake record");
  }
}

// Each of these serves one scenario on an accepted socket; false when the
// bridge went away while it was being served.

// The first byte, 0xF5, is no TLS content type, and as an MQTT packet it
// would be of the reserved type 15, so it cannot pass for a plain MQTT
// broker's answer either.
bool ServeGarbageHello(int aFd, SSL_CTX *) {
  ReadClientHello(aFd);
  std::string noise = Noise(4096, 20261212);
  noise[0] = '\xF5';
  return SendAll(aFd, noise);
}

bool ServeMqttAnswer(int aFd, SSL_CTX *) {
  ReadClientHello(aFd);
  return SendAll(aFd, Connack());
}

// A reader that believed the header would hold all of the megabyte.
bool ServeOversizeRecord(int aFd, SSL_CTX *) {
  ReadClientHello(aFd);
  return SendAll(aFd, std::string("\x16\x03\x03\xFF\xFF", 5) + Noise(1 << 20, 20261213));
}

// Records that look right up to their bodies, which no key made.
bool ServeGarbageRecords(int aFd, SSL_CTX *aContext) {
  TTlsLink tls(aContext, aFd);
  tls.Accept();
  std::string pending;
  ReadPacket(tls, pending, 1); // CONNECT
  std::mt19937 random(20261214);
  for (int i = 0; i < 64; ++i) {
    const std::size_t length = 1 + random() % 16384;
    const std::string header{'\x17', '\x03', '\x03', static_cast<char>(length >> 8),
                             static_cast<char>(length & 0xFF)};
    if (!SendAll(aFd, header + Noise(length, random())))
      return false;
  }
  return true;
}

// Half a record can never be opened, so its command must not be carried
// out, and the bridge must take the close that follows like any other.
bool ServeCutMidRecord(int aFd, SSL_CTX *aContext) {
  TTlsLink tls(aContext, aFd);
  tls.Accept();
  std::string pending;
  ReadPacket(tls, pending, 1); // CONNECT
  if (!tls.Send(Connack()))
    return false;
  const std::string subscribe = ReadPacket(tls, pending, 8);
  if (!tls.Send(Suback(subscribe)))
    return false;
  const std::string command =
      Publish(SubscribedTopic(subscribe), Envelope("Find Game Half Record"));
  const std::string records = tls.SealAside(command);
  return SendAll(aFd, records.substr(0, records.size() / 2));
}

// The announcement and the 64 MiB that follow it arrive decrypted in the
// bridge, where a reader that buffers what is announced shows it in its
// memory.
bool ServeHugeAnnouncement(int aFd, SSL_CTX *aContext) {
  TTlsLink tls(aContext, aFd);
  tls.Accept();
  std::string pending;
  ReadPacket(tls, pending, 1); // CONNECT
  if (!tls.Send(Connack() + HugePublishHeader()))
    return false;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    if (!tls.Send(chunk))
      return false;
  }
  return true;
}

struct TTlsScenario {
  const char *name;
  bool (*serve)(int aFd, SSL_CTX *aContext);
};

constexpr TTlsScenario kTlsGarbageScenarios[] = {
    {"garbage-hello", ServeGarbageHello},     {"mqtt-answer", ServeMqttAnswer},
    {"oversize-record", ServeOversizeRecord}, {"garbage-records", ServeGarbageRecords},
    {"cut-mid-record", ServeCutMidRecord},    {"huge-announcement-in-tls", ServeHugeAnnouncement},
};

void RunTlsGarbage(int aListener, SSL_CTX *aContext, const TTlsScenario &aScenario) {
  const TSocket client(Accept(aListener));
  const bool dropped = !aScenario.serve(client.Fd(), aContext);
  Conclude(client.Fd(), aScenario.name, dropped);
}

void RunTlsCommand(int aListener, SSL_CTX *aContext, const std::string &aWhat) {
  const TSocket client(Accept(aListener));
  TTlsLink tls(aContext, client.Fd());
  tls.Accept();
  ServeCommand(tls, aWhat);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string certificate;
  std::string key;
  const bool commandOnly = !args.empty() && args[0] == "--command-only";
  if (commandOnly)
    args.erase(args.begin());
  const bool tls = !args.empty() && args[0] == "--tls";
  if (tls && args.size() >= 3) {
    certificate = args[1];
    key = args[2];
    args.erase(args.begin(), args.begin() + 3);
  }
  if ((tls && (certificate.empty() || commandOnly)) || args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: hostile_broker [--command-only | --tls CERT KEY] PORT-FILE WHAT "
                         "[SECONDS]\n");
    return 2;
  }
  const int seconds = args.size() == 3 ? std::atoi(args[2].c_str()) : 150;
  gDeadline = Clock::now() + std::chrono::seconds(seconds);
  signal(SIGPIPE, SIG_IGN);
  SslCtxPtr context;
  if (tls)
    context = ServerContext(certificate, key);

  const TSocket listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener.Fd() < 0 || bind(listener.Fd(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
      listen(listener.Fd(), 4) != 0 ||
      getsockname(listener.Fd(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
    Fail("cannot listen on 127.0.0.1");
  // Written whole under another name first, so the test never reads half
  // a number.
  const std::string portFile = args[0];
  {
    std::ofstream out(portFile + ".new");
    out << ntohs(address.sin_port) << '\n';
  }
  if (std::rename((portFile + ".new").c_str(), portFile.c_str()) != 0)
    Fail("cannot write " + portFile);

  if (tls) {
    for (const TTlsScenario &scenario : kTlsGarbageScenarios)
      RunTlsGarbage(listener.Fd(), context.get(), scenario);
    RunTlsCommand(listener.Fd(), context.get(), args[1]);
    return 0;
  }
  if (!commandOnly) {
    for (const TScenario &scenario : GarbageScenarios())
      RunGarbage(listener.Fd(), scenario);
  }
  RunCommand(listener.Fd(), args[1]);
  return 0;
}

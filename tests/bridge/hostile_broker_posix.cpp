// hostile_broker: a fake MQTT broker on 127.0.0.1 that answers each
// connection of the bridge with one kind of garbage, for the end-to-end
// test of what a broken or hostile broker can do to the bridge
// (bridge_e2e_test.sh, case hostile). One connection per scenario, in this
// order:
//
//   five-length-bytes   a remaining length with a fifth length byte
//   huge-announcement   a PUBLISH announcing 256 MiB, followed by 64 MiB of it
//   topic-past-body     a PUBLISH whose topic length runs past its body
//   connack-repeated    the CONNACK sent 1000 times more
//   unknown-types       packets of the reserved types 0 and 15
//   random-bytes        1 MiB of pseudo-random bytes
//   command             a well-behaved session: CONNACK, SUBACK, then one
//                       voice command as a QoS 0 PUBLISH on the topic the
//                       bridge subscribed to
//
// Each garbage scenario starts with a CONNACK that accepts the connection.
// The bridge may drop the connection (a broken stream) or may skip what it
// cannot use and stay (what the codec does with a packet of a size or type
// it does not take); the fake then closes the connection itself after a
// short grace, and the bridge has to come back. One line per scenario on
// standard output: "NAME dropped by the bridge" or "NAME closed by the
// broker"; "done" after the command was sent and the bridge has been given
// a moment to act on it.
//
//   hostile_broker PORT-FILE WHAT [SECONDS]
//
// Writes the port it listens on to PORT-FILE. WHAT is the text of the voice
// command of the last scenario. Every wait is bounded; after SECONDS
// (default 150) in all it gives up with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
// the peer has closed or reset the connection.
std::string ReadSome(int aFd, int aMs, bool &aClosed) {
  aClosed = false;
  pollfd entry{aFd, POLLIN, 0};
  const int ready = poll(&entry, 1, std::min(aMs, MillisecondsLeft()));
  if (ready <= 0)
    return {};
  char buffer[65536];
  const ssize_t count = recv(aFd, buffer, sizeof buffer, 0);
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
    if (count <= 0)
      return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// Reads until one whole packet of aType (the high nibble of its first byte)
// has arrived; the rest of what came is kept in aPending. Returns its body.
std::string ReadPacket(int aFd, std::string &aPending, int aType) {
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
    aPending += ReadSome(aFd, 1000, closed);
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

struct TScenario {
  const char *name;
  std::string bytes; // sent after the CONNACK
};

std::vector<TScenario> GarbageScenarios() {
  std::vector<TScenario> scenarios;
  scenarios.push_back({"five-length-bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6)});
  // 268435455 bytes, the most four length bytes can say; the first 64 MiB
  // follow, enough for a reader that buffers what is announced to show it
  // in its memory.
  scenarios.push_back({"huge-announcement",
                       std::string("\x30\xFF\xFF\xFF\x7F", 5) + std::string(64 << 20, 'x')});
  scenarios.push_back({"topic-past-body", std::string("\x30\x05\x00\x10\x61\x62\x63", 7)});
  std::string connacks;
  for (int i = 0; i < 1000; ++i)
    connacks += Connack();
  scenarios.push_back({"connack-repeated", connacks});
  scenarios.push_back(
      {"unknown-types", std::string("\x00\x00\xF0\x02\x00\x00\x00\x03\x01\x02\x03", 11)});
  std::mt19937 random(20261211);
  std::string noise(1 << 20, '\0');
  for (char &byte : noise)
    byte = static_cast<char>(random() & 0xFF);
  scenarios.push_back({"random-bytes", noise});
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

// Serves one garbage scenario on a new connection and says who ended it.
void RunGarbage(int aListener, const TScenario &aScenario) {
  const TSocket client(Accept(aListener));
  std::string pending;
  ReadPacket(client.Fd(), pending, 1); // CONNECT
  bool dropped = !SendAll(client.Fd(), Connack() + aScenario.bytes);
  // The grace the bridge has to drop the connection; what it reads
  // meanwhile (a PINGREQ, a SUBSCRIBE) is ignored.
  const auto graceEnd = Clock::now() + std::chrono::seconds(2);
  while (!dropped && Clock::now() < graceEnd) {
    bool closed = false;
    ReadSome(client.Fd(), 100, closed);
    dropped = closed;
  }
  std::printf("%s %s\n", aScenario.name, dropped ? "dropped by the bridge" : "closed by the broker");
  std::fflush(stdout);
}

void RunCommand(int aListener, const std::string &aWhat) {
  const TSocket client(Accept(aListener));
  std::string pending;
  ReadPacket(client.Fd(), pending, 1); // CONNECT
  if (!SendAll(client.Fd(), Connack()))
    Fail("the bridge dropped a well-behaved connection");
  const std::string subscribe = ReadPacket(client.Fd(), pending, 8);
  if (subscribe.size() < 5)
    Fail("a SUBSCRIBE without a topic");
  const std::size_t topicLength = static_cast<unsigned char>(subscribe[2]) << 8 |
                                  static_cast<unsigned char>(subscribe[3]);
  const std::string topic = subscribe.substr(4, topicLength);
  const std::string suback = std::string("\x90\x03", 2) + subscribe.substr(0, 2) + '\0';
  const std::string envelope =
      "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"" + aWhat + "\\\"}\"]}";
  if (!SendAll(client.Fd(), suback + Publish(topic, envelope)))
    Fail("the bridge dropped the connection before the command");
  // The connection stays open a moment, so the bridge acts on the command
  // before anything else happens to it.
  bool closed = false;
  ReadSome(client.Fd(), 2000, closed);
  std::printf("done\n");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: hostile_broker PORT-FILE WHAT [SECONDS]\n");
    return 2;
  }
  gDeadline = Clock::now() + std::chrono::seconds(argc == 4 ? std::atoi(argv[3]) : 150);
  signal(SIGPIPE, SIG_IGN);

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
  const std::string portFile = argv[1];
  {
    std::ofstream out(portFile + ".new");
    out << ntohs(address.sin_port) << '\n';
  }
  if (std::rename((portFile + ".new").c_str(), portFile.c_str()) != 0)
    Fail("cannot write " + portFile);

  for (const TScenario &scenario : GarbageScenarios())
    RunGarbage(listener.Fd(), scenario);
  RunCommand(listener.Fd(), argv[2]);
  return 0;
}

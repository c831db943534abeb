// version_broker: a small fake MQTT broker on 127.0.0.1 for what mosquitto
// cannot be made to do (broker_probe_test.sh, cases v311_refuse, v311_close
// and noread):
//
//   version_broker PORT-FILE MODE [SECONDS]
//
//   refuse-31   answers an MQTT 3.1 CONNECT ("MQIsdp") with CONNACK 1, as
//               brokers that speak 3.1.1 and 5 only do
//   close-31    closes the connection on an MQTT 3.1 CONNECT without a byte
//   noread      accepts the first connection, then floods it with QoS 1
//               PUBLISH packets and never reads again, so the client's
//               PUBACKs pile up on its side
//
// In refuse-31 and close-31 a 3.1.1 CONNECT is accepted and the session is
// served (SUBACK, PINGRESP). Once the client has subscribed the broker
// "restarts": the connection is closed and the next one must come back in
// 3.1.1 and subscribe again. In noread the connection after the flood is
// served the same way. Lines on standard output: "connect PROTOCOL LEVEL"
// for every CONNECT, "subscribed", "restart", "flooded N bytes" once the
// client closed the flooded connection, and "done" at the end, when the
// broker exits with status 0. Every wait is bounded; after SECONDS (default
// 120) in all it gives up with status 1.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point gDeadline;

[[noreturn]] void Fail(const std::string &aWhy) {
  std::printf("fail: %s\n", aWhy.c_str());
  std::fflush(stdout);
  std::exit(1);
}

void Say(const std::string &aLine) {
  std::printf("%s\n", aLine.c_str());
  std::fflush(stdout);
}

int MillisecondsLeft() {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(gDeadline - Clock::now()).count();
  if (left <= 0)
    Fail("out of time");
  return static_cast<int>(left);
}

class TConnection {
public:
  explicit TConnection(int aFd) : FFd(aFd) {}
  TConnection(const TConnection &) = delete;
  TConnection &operator=(const TConnection &) = delete;
  ~TConnection() { close(FFd); }
  int Fd() const { return FFd; }

  // The next whole packet (first byte and body), or nothing once the client
  // has closed the connection.
  std::optional<std::string> Packet() {
    for (;;) {
      if (FPending.size() >= 2) {
        std::size_t at = 1;
        std::uint32_t length = 0;
        std::uint32_t weight = 1;
        bool complete = false;
        while (at < FPending.size() && at <= 4) {
          const auto byte = static_cast<unsigned char>(FPending[at++]);
          length += (byte & 0x7F) * weight;
          weight *= 128;
          if ((byte & 0x80) == 0) {
            complete = true;
            break;
          }
        }
        if (!complete && at > 4)
          Fail("the client sent a remaining length of five bytes");
        if (complete && FPending.size() >= at + length) {
          std::string packet = FPending.substr(0, 1) + FPending.substr(at, length);
          FPending.erase(0, at + length);
          return packet;
        }
      }
      pollfd entry{FFd, POLLIN, 0};
      if (poll(&entry, 1, MillisecondsLeft()) <= 0)
        Fail("no packet from the client in time");
      char buffer[4096];
      const ssize_t count = recv(FFd, buffer, sizeof buffer, 0);
      if (count <= 0)
        return std::nullopt;
      FPending.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // False when the client has gone.
  bool Send(const std::string &aBytes) {
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
      pollfd entry{FFd, POLLOUT, 0};
      if (poll(&entry, 1, MillisecondsLeft()) <= 0)
        Fail("the client took nothing in time");
      const ssize_t count = send(FFd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
      if (count < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (count <= 0)
        return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }

private:
  int FFd;
  std::string FPending;
};

int Accept(int aListener) {
  pollfd entry{aListener, POLLIN, 0};
  if (poll(&entry, 1, MillisecondsLeft()) <= 0)
    Fail("no connection in time");
  const int fd = accept(aListener, nullptr, nullptr);
  if (fd < 0)
    Fail("accept failed");
  return fd;
}

// The protocol name and level of a CONNECT packet.
std::pair<std::string, int> ProtocolOf(const std::string &aConnect) {
  if (aConnect.size() < 4 || (static_cast<unsigned char>(aConnect[0]) >> 4) != 1)
    Fail("the first packet was no CONNECT");
  const std::size_t size =
      static_cast<unsigned char>(aConnect[1]) << 8 | static_cast<unsigned char>(aConnect[2]);
  if (aConnect.size() < 3 + size + 1)
    Fail("a CONNECT too short for its protocol name");
  return {aConnect.substr(3, size), static_cast<unsigned char>(aConnect[3 + size])};
}

std::string Bytes(std::initializer_list<int> aBytes) {
  std::string bytes;
  for (const int byte : aBytes)
    bytes.push_back(static_cast<char>(byte));
  return bytes;
}

// Reads the CONNECT and says what it was.
std::pair<std::string, int> ReadConnect(TConnection &aConnection) {
  const std::optional<std::string> connect = aConnection.Packet();
  if (!connect)
    Fail("the client closed before its CONNECT");
  const auto protocol = ProtocolOf(*connect);
  Say("connect " + protocol.first + " " + std::to_string(protocol.second));
  return protocol;
}

// Serves an accepted session until the client has subscribed.
void ServeUntilSubscribed(TConnection &aConnection) {
  for (;;) {
    const std::optional<std::string> packet = aConnection.Packet();
    if (!packet)
      Fail("the client closed before it subscribed");
    const int type = static_cast<unsigned char>((*packet)[0]) >> 4;
    if (type == 12) {
      aConnection.Send(Bytes({0xD0, 0x00}));
    } else if (type == 8 && packet->size() >= 3) {
      aConnection.Send(Bytes({0x90, 0x03, (*packet)[1], (*packet)[2], 0x00}));
      Say("subscribed");
      return;
    }
  }
}

// One connection in refuse-31 or close-31: true when it was a 3.1.1 session
// that subscribed.
bool VersionRound(int aListener, bool aRefuse) {
  TConnection connection(Accept(aListener));
  if (ReadConnect(connection).second != 4) {
    if (aRefuse)
      connection.Send(Bytes({0x20, 0x02, 0x00, 0x01}));
    return false;
  }
  connection.Send(Bytes({0x20, 0x02, 0x00, 0x00}));
  ServeUntilSubscribed(connection);
  return true;
}

void Flood(int aListener) {
  TConnection connection(Accept(aListener));
  ReadConnect(connection);
  connection.Send(Bytes({0x20, 0x02, 0x00, 0x00}));
  // QoS 1 PUBLISH packets of topic "f" and no payload, identifiers counting
  // up, in batches of 64 KiB or so; nothing the client sends is read.
  std::string batch;
  std::uint16_t id = 0;
  while (batch.size() < 65536) {
    if (++id == 0)
      id = 1;
    batch += Bytes({0x32, 0x05, 0x00, 0x01, 'f', id >> 8, id & 0xFF});
  }
  unsigned long long flooded = 0;
  for (;;) {
    pollfd entry{connection.Fd(), POLLOUT, 0};
    const int ready = poll(&entry, 1, MillisecondsLeft());
    if (ready <= 0)
      Fail("the client neither read nor closed in time");
    if ((entry.revents & (POLLERR | POLLHUP)) != 0)
      break;
    const ssize_t count = send(connection.Fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (count <= 0)
      break;
    flooded += static_cast<unsigned long long>(count);
  }
  Say("flooded " + std::to_string(flooded) + " bytes");
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: version_broker PORT-FILE refuse-31|close-31|noread [SECONDS]\n");
    return 2;
  }
  const std::string mode = argv[2];
  if (mode != "refuse-31" && mode != "close-31" && mode != "noread") {
    std::fprintf(stderr, "version_broker: unknown mode %s\n", mode.c_str());
    return 2;
  }
  gDeadline = Clock::now() + std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 120);
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A small receive buffer, inherited by the accepted sockets, so a client
  // whose PUBACKs nobody reads runs into its own bound soon.
  const int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0)
    Fail("cannot listen on 127.0.0.1");
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
  {
    std::ofstream portFile(argv[1]);
    portFile << ntohs(address.sin_port) << "\n";
  }

  if (mode == "noread") {
    Flood(listener);
    TConnection connection(Accept(listener));
    ReadConnect(connection);
    connection.Send(Bytes({0x20, 0x02, 0x00, 0x00}));
    ServeUntilSubscribed(connection);
  } else {
    const bool refuse = mode == "refuse-31";
    // Until a 3.1.1 session has subscribed: at most a few rounds, since the
    // client switches versions after each refusal.
    int rounds = 0;
    while (!VersionRound(listener, refuse))
      if (++rounds > 4)
        Fail("no 3.1.1 session after four connections");
    Say("restart");
    if (!VersionRound(listener, refuse))
      Fail("the client came back without 3.1.1");
  }
  Say("done");
  close(listener);
  return 0;
}

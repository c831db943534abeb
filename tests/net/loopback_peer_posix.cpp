/*
 * Implements the loopback test peer over blocking POSIX sockets. Listen and ListenOn build a
 * PosixListener, whose constructor creates the socket, binds it to the loopback address, listens
 * and reads back the bound port; Listening() tells whether every step worked. Accept waits for a
 * connection and hands the new descriptor to a PosixPeer, which owns it and closes it on
 * destruction or Close. Each blocking call in Write, Read and Accept comes after a poll bounded by
 * kWaitMs, so a single wait never exceeds five seconds.
 */
#include "tests/net/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace marquo::test {

namespace {

constexpr int kWaitMs = 5000;

// True only when poll reports the event within kWaitMs; a timeout (0) and an error (-1) both give
// false. POLLERR or POLLHUP also make poll return 1, so the following send, recv or accept reports
// that condition itself.
bool WaitFor(int aFd, short anEvents) {
  pollfd p{aFd, anEvents, 0};
  return ::poll(&p, 1, kWaitMs) > 0;
}

// The loopback address of aFamily with aPort; returns its size.
socklen_t Loopback(LoopbackFamily aFamily, std::uint16_t aPort, sockaddr_storage &anOut) {
  // Zeroing first leaves the fields not set below, such as the IPv6 scope and flow info, at 0.
  anOut = sockaddr_storage{};
  if (aFamily == LoopbackFamily::IPv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&anOut);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(aPort);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
  auto *a = reinterpret_cast<sockaddr_in *>(&anOut);
  a->sin_family = AF_INET;
  a->sin_port = htons(aPort);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *a;
}

// Anything not AF_INET6, including storage left zeroed by a failed lookup, is read as IPv4, which
// then gives port 0.
std::uint16_t PortOf(const sockaddr_storage &anAddr) {
  if (anAddr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&anAddr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in *>(&anAddr)->sin_port);
}

class PosixPeer final : public LoopbackPeer {
public:
  explicit PosixPeer(int aFd) : FFd(aFd) {}
  ~PosixPeer() override { Close(); }

  bool Write(std::string_view aData) override {
    while (!aData.empty()) {
      if (FFd < 0 || !WaitFor(FFd, POLLOUT))
        return false;
      // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising
      // SIGPIPE, which would end the test process.
      const ssize_t n = ::send(FFd, aData.data(), aData.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      // send may take only part of the data: of 100 bytes with 60 sent, the loop waits again and
      // sends the remaining 40.
      aData.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string Read(std::size_t aMax) override {
    if (FFd < 0 || !WaitFor(FFd, POLLIN))
      return {};
    std::string data(aMax, '\0');
    const ssize_t n = ::recv(FFd, data.data(), aMax, 0);
    // n is 0 at the end of the stream and -1 on an error; both shrink the buffer to empty, as does
    // aMax 0.
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
  }

  std::uint16_t RemotePort() override {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    ::getpeername(FFd, reinterpret_cast<sockaddr *>(&a), &size);
    return PortOf(a);
  }

  void Close() override {
    if (FFd >= 0)
      ::close(FFd);
    // -1 marks the peer closed, so the destructor's Close does nothing and later Write or Read
    // calls return failure at once.
    FFd = -1;
  }

  void Reset() override {
    // Lingering on with zero seconds makes close drop unsent data and send RST instead of FIN.
    const linger noLinger{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    Close();
  }

private:
  int FFd;
};

class PosixListener final : public LoopbackListener {
public:
  // Check Listening() before use.
  PosixListener(LoopbackFamily aFamily, std::uint16_t aPort, int aReceiveBuffer) {
    FFd = ::socket(aFamily == LoopbackFamily::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC,
                   0);
    if (FFd < 0)
      return;
    // Set on the listener before bind and listen, so that accepted sockets start with this receive
    // buffer.
    if (aReceiveBuffer > 0)
      ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    sockaddr_storage a{};
    const socklen_t length = Loopback(aFamily, aPort, a);
    // getsockname reads back the port the system chose when aPort is 0.
    socklen_t size = sizeof a;
    if (::bind(FFd, reinterpret_cast<sockaddr *>(&a), length) != 0 || ::listen(FFd, 8) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
      return;
    // Reached only when every step succeeded; otherwise FPort stays 0 and Listening() is false.
    FPort = PortOf(a);
  }
  ~PosixListener() override {
    if (FFd >= 0)
      ::close(FFd);
  }

  bool Listening() const { return FFd >= 0 && FPort != 0; }

  std::uint16_t Port() const override { return FPort; }

  std::unique_ptr<LoopbackPeer> Accept() override {
    if (!WaitFor(FFd, POLLIN))
      return nullptr;
    // accept4 sets close-on-exec on the new descriptor in the same call.
    const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return nullptr;
    return std::make_unique<PosixPeer>(fd);
  }

private:
  int FFd = -1;
  std::uint16_t FPort = 0;
};

} // namespace

std::unique_ptr<LoopbackListener> Listen(int aReceiveBuffer) {
  auto listener = std::make_unique<PosixListener>(LoopbackFamily::IPv4, 0, aReceiveBuffer);
  if (!listener->Listening())
    throw std::runtime_error("cannot listen on 127.0.0.1");
  return listener;
}

std::unique_ptr<LoopbackListener> ListenOn(LoopbackFamily aFamily, std::uint16_t aPort) {
  auto listener = std::make_unique<PosixListener>(aFamily, aPort, 0);
  if (!listener->Listening())
    return nullptr;
  return listener;
}

// The temporary listener is destroyed at the end of this statement, closing its socket, so the
// port it was given is free again when returned.
std::uint16_t UnusedLoopbackPort() { return Listen()->Port(); }

bool RunningUnderWine() { return false; }

} // namespace marquo::test

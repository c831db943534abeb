/*
 * Implements the same loopback test peer over Winsock. WinListener and WinPeer work like their
 * POSIX counterparts, with select, bounded by kWaitMs, in place of poll, and closesocket in place
 * of close. StartWinsock runs WSAStartup once per process, the first time a listener is
 * constructed, so no socket call comes before it. RunningUnderWine checks ntdll for an export that
 * only Wine provides.
 */
#include "tests/net/loopback_peer.hpp"

// winsock2.h must come before windows.h, which would otherwise bring in
// the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <stdexcept>

namespace marquo::test {

namespace {

constexpr int kWaitMs = 5000;

void StartWinsock() {
  // A function-local static is initialised once, even with several threads calling; its result is
  // kept, so after a failed WSAStartup every later call throws again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started)
    throw std::runtime_error("WSAStartup failed");
}

bool WaitFor(SOCKET aSocket, bool aWrite) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(aSocket, &set);
  // 5000 ms becomes 5 seconds and 0 microseconds: 5000 / 1000 = 5, 5000 % 1000 = 0.
  timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
  // Winsock ignores the first argument. aWrite selects the write set; otherwise the read set is
  // used, where a listener shows a pending connection and a peer shows data, end of stream or an
  // error.
  return select(0, aWrite ? nullptr : &set, aWrite ? &set : nullptr, nullptr, &wait) > 0;
}

// The loopback address of aFamily with aPort; returns its size.
int Loopback(LoopbackFamily aFamily, std::uint16_t aPort, sockaddr_storage &anOut) {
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

std::uint16_t PortOf(const sockaddr_storage &anAddr) {
  if (anAddr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&anAddr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in *>(&anAddr)->sin_port);
}

class WinPeer final : public LoopbackPeer {
public:
  explicit WinPeer(SOCKET aSocket) : FSocket(aSocket) {}
  ~WinPeer() override { Close(); }

  bool Write(std::string_view aData) override {
    while (!aData.empty()) {
      if (FSocket == INVALID_SOCKET || !WaitFor(FSocket, true))
        return false;
      // Without MSG_NOSIGNAL here: Windows has no SIGPIPE, so a send to a closed connection only
      // returns an error.
      const int n = send(FSocket, aData.data(), static_cast<int>(aData.size()), 0);
      if (n <= 0)
        return false;
      aData.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string Read(std::size_t aMax) override {
    if (FSocket == INVALID_SOCKET || !WaitFor(FSocket, false))
      return {};
    std::string data(aMax, '\0');
    const int n = recv(FSocket, data.data(), static_cast<int>(aMax), 0);
    // recv returns 0 at the end of the stream and SOCKET_ERROR (-1) on an error; both give an
    // empty string.
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
  }

  std::uint16_t RemotePort() override {
    sockaddr_storage a{};
    int size = sizeof a;
    getpeername(FSocket, reinterpret_cast<sockaddr *>(&a), &size);
    return PortOf(a);
  }

  void Close() override {
    if (FSocket != INVALID_SOCKET)
      closesocket(FSocket);
    // INVALID_SOCKET marks the peer closed, so a second Close, such as the destructor's, does
    // nothing.
    FSocket = INVALID_SOCKET;
  }

  void Reset() override {
    // Zero-second lingering makes closesocket reset the connection; Winsock's setsockopt takes the
    // option as a char pointer.
    const linger noLinger{1, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&noLinger),
               sizeof noLinger);
    Close();
  }

private:
  SOCKET FSocket;
};

class WinListener final : public LoopbackListener {
public:
  // Check Listening() before use.
  WinListener(LoopbackFamily aFamily, std::uint16_t aPort, int aReceiveBuffer) {
    // It throws when Winsock cannot start, so Listen and ListenOn then pass on an exception
    // instead of returning nullptr.
    StartWinsock();
    FSocket =
        socket(aFamily == LoopbackFamily::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (FSocket == INVALID_SOCKET)
      return;
    if (aReceiveBuffer > 0)
      setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&aReceiveBuffer),
                 sizeof aReceiveBuffer);
    sockaddr_storage a{};
    const int length = Loopback(aFamily, aPort, a);
    // getsockname reads the chosen port back into a when aPort is 0.
    int size = sizeof a;
    if (bind(FSocket, reinterpret_cast<sockaddr *>(&a), length) != 0 || listen(FSocket, 8) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr *>(&a), &size) != 0)
      return;
    // FPort stays 0 when any step above failed, which makes Listening() false.
    FPort = PortOf(a);
  }
  ~WinListener() override {
    if (FSocket != INVALID_SOCKET)
      closesocket(FSocket);
  }

  bool Listening() const { return FSocket != INVALID_SOCKET && FPort != 0; }

  std::uint16_t Port() const override { return FPort; }

  // accept also blocks, so waiting on the read set first bounds it by kWaitMs.
  std::unique_ptr<LoopbackPeer> Accept() override {
    if (!WaitFor(FSocket, false))
      return nullptr;
    const SOCKET s = accept(FSocket, nullptr, nullptr);
    if (s == INVALID_SOCKET)
      return nullptr;
    return std::make_unique<WinPeer>(s);
  }

private:
  SOCKET FSocket = INVALID_SOCKET;
  std::uint16_t FPort = 0;
};

} // namespace

std::unique_ptr<LoopbackListener> Listen(int aReceiveBuffer) {
  auto listener = std::make_unique<WinListener>(LoopbackFamily::IPv4, 0, aReceiveBuffer);
  if (!listener->Listening())
    throw std::runtime_error("cannot listen on 127.0.0.1");
  return listener;
}

std::unique_ptr<LoopbackListener> ListenOn(LoopbackFamily aFamily, std::uint16_t aPort) {
  auto listener = std::make_unique<WinListener>(aFamily, aPort, 0);
  if (!listener->Listening())
    return nullptr;
  return listener;
}

// The temporary listener closes when this statement ends, releasing the port it was given.
std::uint16_t UnusedLoopbackPort() { return Listen()->Port(); }

bool RunningUnderWine() {
  // ntdll is loaded in every Windows process, so GetModuleHandleW finds it without loading
  // anything; only Wine's ntdll exports wine_get_version.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace marquo::test

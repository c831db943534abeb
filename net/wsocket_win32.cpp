// TWSocket's backend on Windows Sockets 2. Each open socket has its own
// hidden message-only window, made by Open and destroyed by Close, to which
// WSAAsyncSelect sends FD_CONNECT, FD_READ, FD_WRITE and FD_CLOSE. Because a
// destroyed window's queued messages are discarded with it, a notification
// for an old socket can never reach a newer one, even when the system hands
// out the same socket handle again.
//
// A host name lookup runs GetAddrInfoW (both families; gethostbyname knows
// IPv4 only) on a worker thread (host_lookup.hpp), which wakes the loop by
// posting kLookupMessage to the backend's lookup window, a message-only
// window of the same class that lives as long as the backend (PostMessageW
// may be called from any thread). The window's handle is held by the
// lookup's shared state and dropped under its lock when the lookup is
// abandoned, which happens before the window is destroyed, so a late result
// is never posted to a window that is gone, nor to another one that the
// system has given the same handle since.
#include "net/socket_backend.hpp"
#include "net/wsocket.hpp"

// winsock2.h must come before windows.h, which would otherwise bring in
// the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/utf.hpp"
#include "loop/event_loop.hpp"
#include "net/host_lookup.hpp"

namespace marquo {

namespace {

constexpr UINT kSocketMessage = WM_APP + 2;
constexpr UINT kLookupMessage = WM_APP + 3;
constexpr wchar_t kSocketClass[] = L"MarquoSocketWindow";

std::uint16_t LastError() { return static_cast<std::uint16_t>(WSAGetLastError()); }

void StartWinsock() {
  // Once per process; the library stays loaded until the process ends.
  static const int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0)
    throw ESocketException::FromError(static_cast<std::uint16_t>(status), "WSAStartup");
}

LRESULT CALLBACK SocketProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam);

void RegisterSocketClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SocketProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSocketClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered)
    throw std::runtime_error("RegisterClassExW failed for the socket window class");
}

std::optional<TSocketAddress> FromSockaddr(const sockaddr *anAddr, std::size_t aSize) {
  if (anAddr->sa_family == AF_INET && aSize >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, anAddr, sizeof in);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return TSocketAddress::IPv4(bytes);
  }
  if (anAddr->sa_family == AF_INET6 && aSize >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, anAddr, sizeof in6);
    TSocketAddress::Bytes bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return TSocketAddress::IPv6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// anAddr and aPort (host byte order) as the system's socket address;
// returns its size.
int ToSockaddr(const TSocketAddress &anAddr, std::uint16_t aPort, sockaddr_storage &anOut) {
  anOut = sockaddr_storage{};
  if (anAddr.Family() == TAddressFamily::IPv6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&anOut);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(aPort);
    std::memcpy(&in6->sin6_addr, anAddr.Octets().data(), 16);
    in6->sin6_scope_id = anAddr.ScopeId();
    return sizeof(sockaddr_in6);
  }
  auto *in = reinterpret_cast<sockaddr_in *>(&anOut);
  in->sin_family = AF_INET;
  in->sin_port = htons(aPort);
  std::memcpy(&in->sin_addr, anAddr.Octets().data(), 4);
  return sizeof(sockaddr_in);
}

class WinSocket final : public SocketBackend {
public:
  WinSocket(EventLoop &aLoop, BlockingLookup aLookup)
      : FLoop(aLoop), FBlocking(std::move(aLookup)) {}
  ~WinSocket() override {
    CancelLookup();
    Close();
    if (FLookupWnd) {
      // Its queued wake-ups go with it.
      SetWindowLongPtrW(FLookupWnd, GWLP_USERDATA, 0);
      DestroyWindow(FLookupWnd);
    }
  }

  void SetNotify(Notify aNotify) override { FNotify = std::move(aNotify); }

  void Lookup(const std::string &aHost, LookupDone aDone) override {
    CancelLookup();
    StartWinsock();
    RegisterSocketClass();
    if (!FLookupWnd) {
      FLookupWnd = CreateWindowExW(0, kSocketClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
      if (!FLookupWnd)
        throw std::runtime_error("CreateWindowExW failed for the lookup window");
      SetWindowLongPtrW(FLookupWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    const HWND wnd = FLookupWnd;
    FLookup =
        THostLookup::Start(aHost, FBlocking, [wnd] { PostMessageW(wnd, kLookupMessage, 0, 0); });
    FLookupDone = std::move(aDone);
  }

  void CancelLookup() override {
    EndLookup();
    FLookupDone = nullptr;
  }

  void Open(const TSocketAddress &anAddr, std::uint16_t aPort) override {
    if (FSocket != INVALID_SOCKET)
      throw ESocketException::FromError(WSAEISCONN, "Connect");
    StartWinsock();
    RegisterSocketClass();
    sockaddr_storage peer{};
    const int peerSize = ToSockaddr(anAddr, aPort, peer);
    const SOCKET s = socket(peer.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
      throw ESocketException::FromError(LastError(), "Connect (socket)");
    // A close must not wait for unsent data; keep-alive stays off and
    // Nagle's algorithm on (no TCP_NODELAY).
    const linger noLinger{1, 0};
    const BOOL off = FALSE;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&noLinger),
               sizeof noLinger);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&off), sizeof off);

    const HWND wnd = CreateWindowExW(0, kSocketClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
    if (!wnd) {
      closesocket(s);
      throw std::runtime_error("CreateWindowExW failed for a socket window");
    }
    SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Makes the socket non-blocking, too.
    if (WSAAsyncSelect(s, wnd, kSocketMessage, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
      const std::uint16_t error = LastError();
      closesocket(s);
      DestroyWindow(wnd);
      throw ESocketException::FromError(error, "Connect (WSAAsyncSelect)");
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(&peer), peerSize) != 0) {
      const std::uint16_t error = LastError();
      if (error != WSAEWOULDBLOCK) {
        closesocket(s);
        DestroyWindow(wnd);
        throw ESocketException::FromError(error, "Connect");
      }
    }
    FSocket = s;
    FWnd = wnd;
  }

  bool IsOpen() const override { return FSocket != INVALID_SOCKET; }

  std::size_t Send(const char *aData, std::size_t aLen) override {
    if (FSocket == INVALID_SOCKET)
      throw ESocketException::FromError(WSAENOTCONN, "Send");
    const int chunk = aLen > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(aLen);
    const int sent = send(FSocket, aData, chunk, 0);
    if (sent != SOCKET_ERROR)
      return static_cast<std::size_t>(sent);
    const std::uint16_t error = LastError();
    if (error == WSAEWOULDBLOCK)
      return 0; // FD_WRITE follows when there is room
    throw ESocketException::FromError(error, "Send");
  }

  std::size_t Pending() override {
    u_long waiting = 0;
    if (FSocket == INVALID_SOCKET || ioctlsocket(FSocket, FIONREAD, &waiting) != 0)
      return 0;
    return waiting;
  }

  std::string Receive(std::size_t aMax) override {
    if (FSocket == INVALID_SOCKET || aMax == 0)
      return {};
    const int chunk = aMax > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(aMax);
    std::string data(static_cast<std::size_t>(chunk), '\0');
    const int got = recv(FSocket, data.data(), chunk, 0);
    if (got <= 0)
      return {};
    data.resize(static_cast<std::size_t>(got));
    return data;
  }

  std::uint16_t LocalPort() override {
    sockaddr_storage local{};
    int size = sizeof local;
    if (FSocket == INVALID_SOCKET ||
        getsockname(FSocket, reinterpret_cast<sockaddr *>(&local), &size) != 0)
      return 0;
    if (local.ss_family == AF_INET6)
      return ntohs(reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&local)->sin_port);
  }

  void Shutdown() override {
    if (FSocket != INVALID_SOCKET)
      shutdown(FSocket, SD_SEND);
  }

  void Close() override {
    if (FSocket == INVALID_SOCKET)
      return;
    closesocket(FSocket);
    FSocket = INVALID_SOCKET;
    // Its queued notifications go with it.
    SetWindowLongPtrW(FWnd, GWLP_USERDATA, 0);
    DestroyWindow(FWnd);
    FWnd = nullptr;
  }

  // A message for one of this backend's windows; nothing it raises may
  // unwind into the system, and what escapes is reported to the loop.
  void Dispatch(UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
    FLoop.Guard([&] {
      if (aMsg == kLookupMessage)
        LookupWoken();
      else
        OnMessage(aWParam, aLParam);
    });
  }

private:
  // Lets go of the running lookup; its worker wakes nobody from now on.
  void EndLookup() {
    if (!FLookup)
      return;
    FLookup->Abandon();
    FLookup.reset();
  }

  // A wake-up can be an abandoned lookup's, posted before it was abandoned;
  // only a result that is in counts, and it is the current lookup's.
  void LookupWoken() {
    THostLookup::TResult result;
    if (!FLookup || !FLookup->Take(result))
      return;
    const LookupDone done = std::move(FLookupDone);
    FLookupDone = nullptr;
    EndLookup();
    if (result.Failure)
      FLoop.Report(result.Failure);
    if (done)
      done(result.Error, result.Addresses);
  }

  void OnMessage(WPARAM aSocket, LPARAM aLParam) {
    if (static_cast<SOCKET>(aSocket) != FSocket || !FNotify)
      return;
    const std::uint16_t error = WSAGETSELECTERROR(aLParam);
    switch (WSAGETSELECTEVENT(aLParam)) {
    case FD_CONNECT:
      FNotify(SocketNotice::Connect, error);
      break;
    case FD_READ:
      FNotify(SocketNotice::Read, error);
      break;
    case FD_WRITE:
      FNotify(SocketNotice::Write, error);
      break;
    case FD_CLOSE:
      FNotify(SocketNotice::Close, error);
      break;
    default:
      break;
    }
  }

  EventLoop &FLoop; // where what escapes a handler is reported
  const BlockingLookup FBlocking;
  std::shared_ptr<THostLookup> FLookup; // the running lookup
  LookupDone FLookupDone;
  HWND FLookupWnd = nullptr;
  Notify FNotify;
  SOCKET FSocket = INVALID_SOCKET;
  HWND FWnd = nullptr;
};

LRESULT CALLBACK SocketProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
  if (aMsg == kSocketMessage || aMsg == kLookupMessage) {
    // No exception may unwind into the system: Dispatch runs inside the
    // loop's guard.
    if (auto *socket = reinterpret_cast<WinSocket *>(GetWindowLongPtrW(aWnd, GWLP_USERDATA)))
      socket->Dispatch(aMsg, aWParam, aLParam);
    return 0;
  }
  return DefWindowProcW(aWnd, aMsg, aWParam, aLParam);
}

} // namespace

std::uint16_t SystemHostLookup(const std::string &aHost, std::vector<TSocketAddress> &anAddresses) {
  StartWinsock();
  // The wide form, so a name outside the ANSI code page reaches the
  // resolver as typed.
  const std::u16string host16 = Utf8ToUtf16(aHost);
  const std::wstring host(host16.begin(), host16.end());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW *found = nullptr;
  const int status = GetAddrInfoW(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (found)
      FreeAddrInfoW(found);
    // The Windows Sockets number itself (11001 host not found, ...).
    return status > 0 && status <= 0xFFFF ? static_cast<std::uint16_t>(status) : 11001;
  }
  for (const ADDRINFOW *each = found; each; each = each->ai_next) {
    const std::optional<TSocketAddress> address = FromSockaddr(each->ai_addr, each->ai_addrlen);
    if (address && std::find(anAddresses.begin(), anAddresses.end(), *address) == anAddresses.end())
      anAddresses.push_back(*address);
  }
  FreeAddrInfoW(found);
  return anAddresses.empty() ? 11001 : 0;
}

std::unique_ptr<SocketBackend> CreateSystemSocketBackend(EventLoop &aLoop, BlockingLookup aLookup) {
  return std::make_unique<WinSocket>(aLoop, aLookup ? std::move(aLookup)
                                                    : BlockingLookup(SystemHostLookup));
}

} // namespace marquo

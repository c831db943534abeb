#include "net/wsocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/utf.hpp"
#include "net/tls_layer.hpp"

namespace marquo {

namespace {

constexpr std::uint16_t kNotConnected = 10057;  // WSAENOTCONN
constexpr std::uint16_t kTimedOut = 10060;      // WSAETIMEDOUT
constexpr std::uint16_t kSystemFailure = 10107; // WSASYSCALLFAILURE
// The TWSocket's own timer: the current address's connect timeout.
constexpr unsigned kConnectTimer = 1;
// When the system says nothing is waiting, a read still asks for this much.
constexpr std::size_t kMinimumRead = 255;
// Offering the data that waits at a close stops after this many rounds in
// which a handler did not read, so a handler that never reads cannot keep
// the close from happening.
constexpr int kMaxUnreadOffers = 1;
// What one read of a TLS connection takes from the system: a few records,
// so the plaintext one notice produces stays small.
constexpr std::size_t kTlsReadChunk = 64 * 1024;
// Rounds of reading what waits when a TLS peer closes; each takes up to
// kTlsReadChunk, and what is left after them is dropped with the socket.
constexpr int kMaxTlsDrainRounds = 64;

bool ParsePort(const std::u16string &aText, std::uint16_t &aPort) {
  if (aText.empty() || aText.size() > 5)
    return false;
  std::uint32_t value = 0;
  for (const char16_t c : aText) {
    if (c < u'0' || c > u'9')
      return false;
    value = value * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  if (value > 65535)
    return false;
  aPort = static_cast<std::uint16_t>(value);
  return true;
}

bool IsTcp(const std::u16string &aProto) {
  if (aProto.size() != 3)
    return false;
  const char16_t *want = u"tcp";
  for (std::size_t i = 0; i < 3; ++i) {
    const char16_t c =
        aProto[i] >= u'A' && aProto[i] <= u'Z' ? aProto[i] + (u'a' - u'A') : aProto[i];
    if (c != want[i])
      return false;
  }
  return true;
}

} // namespace

std::string SocketErrorDesc(std::uint16_t anErrorCode) {
  switch (anErrorCode) {
  case 0:
    return "No Error";
  case 10004:
    return "Interrupted system call";
  case 10009:
    return "Bad file number";
  case 10013:
    return "Permission denied";
  case 10014:
    return "Bad address";
  case 10022:
    return "Invalid argument";
  case 10024:
    return "Too many open files";
  case 10035:
    return "Operation would block";
  case 10036:
    return "Operation now in progress";
  case 10037:
    return "Operation already in progress";
  case 10038:
    return "Socket operation on non-socket";
  case 10039:
    return "Destination address required";
  case 10040:
    return "Message too long";
  case 10041:
    return "Protocol wrong type for socket";
  case 10042:
    return "Protocol not available";
  case 10043:
    return "Protocol not supported";
  case 10044:
    return "Socket type not supported";
  case 10045:
    return "Operation not supported on socket";
  case 10046:
    return "Protocol family not supported";
  case 10047:
    return "Address family not supported by protocol family";
  case 10048:
    return "Address already in use";
  case 10049:
    return "Address not available";
  case 10050:
    return "Network is down";
  case 10051:
    return "Network is unreachable";
  case 10052:
    return "Network dropped connection on reset";
  case 10053:
    return "Connection aborted";
  case 10054:
    return "Connection reset by peer";
  case 10055:
    return "No buffer space available";
  case 10056:
    return "Socket is already connected";
  case 10057:
    return "Socket is not connected";
  case 10058:
    return "Can't send after socket shutdown";
  case 10060:
    return "Connection timed out";
  case 10061:
    return "Connection refused";
  case 10064:
    return "Host is down";
  case 10065:
    return "No route to host";
  case 10093:
    return "Winsock not initialized";
  case 10107:
    return "System call failure";
  case 11001:
    return "Host not found";
  case 11002:
    return "Non-authoritative host not found";
  case 11003:
    return "Non-recoverable error";
  case 11004:
    return "Valid name, no data record of requested type";
  case kTlsFailure:
    return "TLS failure";
  case kTooManyLookups:
    return "Too many host lookups are still waiting for an answer";
  default:
    return "Unknown Error";
  }
}

ESocketException ESocketException::FromError(std::uint16_t anErrorCode,
                                             const std::string &anOperation) {
  return ESocketException(SocketErrorDesc(anErrorCode) + " (#" + std::to_string(anErrorCode) +
                              " in " + anOperation + ")",
                          anErrorCode);
}

TWSocket::TWSocket(EventLoop &aLoop) : TWSocket(aLoop, CreateSystemSocketBackend(aLoop)) {}

TWSocket::TWSocket(EventLoop &aLoop, std::unique_ptr<SocketBackend> aBackend)
    : FLoop(aLoop), FBackend(std::move(aBackend)),
      FTarget(aLoop.CreateTarget([this](unsigned) { ConnectTimedOut(); })) {
  FBackend->SetNotify(
      [this](SocketNotice aNotice, std::uint16_t anErrCode) { HandleNotice(aNotice, anErrCode); });
}

TWSocket::~TWSocket() {
  FDestroying = true;
  // A lookup still running is abandoned; its result never reaches us.
  FBackend->CancelLookup();
  if (FBackend->IsOpen())
    FBackend->Close();
}

void TWSocket::SetAddr(const std::u16string &aValue) {
  if (FAddrAssigned && aValue == FAddr)
    return;
  if (FState != TSocketState::wsClosed)
    throw ESocketException("Cannot change Addr if not closed");
  FAddr = aValue;
  FAddrAssigned = true;
}

void TWSocket::SetPort(const std::u16string &aValue) {
  if (FPortAssigned && aValue == FPort)
    return;
  if (FState != TSocketState::wsClosed)
    throw ESocketException("Cannot change Port if not closed");
  FPort = aValue;
  FPortAssigned = true;
}

void TWSocket::SetProto(const std::u16string &aValue) {
  if (aValue == FProto)
    return;
  if (FState != TSocketState::wsClosed)
    throw ESocketException("Cannot change Proto if not closed");
  FProto = aValue;
}

void TWSocket::SetTls(std::optional<TTlsOptions> anOptions) {
  if (anOptions == FTlsOptions)
    return;
  if (FState != TSocketState::wsClosed)
    throw ESocketException("Cannot change TLS if not closed");
  FTlsOptions = std::move(anOptions);
}

std::vector<TTlsCertificate> TWSocket::TlsPeerChain() const {
  return FTls ? FTls->Engine().PeerChain() : std::vector<TTlsCertificate>();
}

std::string TWSocket::HostText() const {
  const std::string host = Utf16ToUtf8(FAddr);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && TSocketAddress::Parse(host))
    return host.substr(1, host.size() - 2);
  return host;
}

std::unique_ptr<TTlsLayer> TWSocket::MakeTlsLayer() const {
  const std::string host = HostText();
  TTlsError error;
  std::unique_ptr<TlsEngine> engine = CreateTlsEngine(*FTlsOptions, host, error);
  if (!engine)
    throw ESocketException(TlsFailureText(error, host, false), kTlsFailure);
  return std::make_unique<TTlsLayer>(std::move(engine), host);
}

void TWSocket::Connect() {
  if (FState != TSocketState::wsClosed || FBackend->IsOpen())
    throw ESocketException("Connect: Socket already in use");
  if (!FPortAssigned || FPort.empty())
    throw ESocketException("Connect: No Port Specified");
  if (!FAddrAssigned || FAddr.empty())
    throw ESocketException("Connect: No IP Address Specified");
  if (FProto.empty())
    throw ESocketException("Connect: No Protocol Specified");
  if (!IsTcp(FProto))
    throw ESocketException("Connect: Unsupported protocol '" + Utf16ToUtf8(FProto) + "'");
  std::uint16_t port = 0;
  if (!ParsePort(FPort, port))
    throw ESocketException("Connect: Cannot convert port '" + Utf16ToUtf8(FPort) + "'");

  // The session is made before anything else, so a file that cannot be
  // used fails the attempt at once, whatever the host.
  std::unique_ptr<TTlsLayer> tls = FTlsOptions ? MakeTlsLayer() : nullptr;

  // A new connection from here on. Work posted for an earlier one, or for
  // an attempt that throws below, is told apart by the serial.
  const std::uint64_t serial = ++FSerial;
  const std::optional<TSocketAddress> literal = TSocketAddress::Parse(Utf16ToUtf8(FAddr));
  if (literal) {
    // Posted before the socket is opened, so it comes before the socket's
    // own notices; dropped when the open throws, since the connection then
    // never starts.
    FTarget->Post([this, serial, text = "Trying address " + literal->ToString()] {
      if (IsUnderway(serial))
        RaiseConnectNotice(text);
    });
    FBackend->Open(*literal, port);
    FAddresses.assign(1, *literal);
    FNextAddress = 1;
    FState = TSocketState::wsConnecting;
  } else {
    FBackend->Lookup(HostText(), [this, serial](std::uint16_t anError,
                                                const std::vector<TSocketAddress> &anAddresses) {
      LookupDone(serial, anError, anAddresses);
    });
    FAddresses.clear();
    FNextAddress = 0;
    FState = TSocketState::wsDnsLookup;
  }
  FPortNumber = port;
  FTls = std::move(tls);
  FTlsStarted = false;
  FHandshaking = false;
  FPlain.clear();
  FClosedRaised = false;
  FSendBuffer.clear();
  FSendOffset = 0;
  FFailureText.clear();
  if (literal && FConnectTimeout > LoopDuration::zero())
    FTarget->Arm(kConnectTimer, FConnectTimeout);
}

void TWSocket::LookupDone(std::uint64_t aSerial, std::uint16_t anError,
                          const std::vector<TSocketAddress> &anAddresses) {
  // This is called from the loop; nothing may escape into it.
  try {
    if (!IsUnderway(aSerial) || FState != TSocketState::wsDnsLookup)
      return;
    if (anError != 0 || anAddresses.empty()) {
      const std::uint16_t error = anError != 0 ? anError : 11001;
      FFailureText = "connect: Winsock Resolve Host: Cannot convert host address '" +
                     Utf16ToUtf8(FAddr) + "' - " + SocketErrorDesc(error);
      HandshakeEnded(aSerial, error);
      return;
    }
    FAddresses = anAddresses;
    FNextAddress = 0;
    FState = TSocketState::wsConnecting;
    OpenNextAddress(aSerial);
  } catch (...) {
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::OpenNextAddress(std::uint64_t aSerial) {
  std::uint16_t error = kSystemFailure;
  while (FNextAddress < FAddresses.size()) {
    const TSocketAddress address = FAddresses[FNextAddress++];
    RaiseConnectNotice("Trying address " + address.ToString());
    if (!IsUnderway(aSerial))
      return;
    if (FTls && FTlsStarted) {
      // The last address's connect timed out during the handshake, and a
      // session serves one connection only.
      try {
        FTls = MakeTlsLayer();
        FTlsStarted = false;
      } catch (const ESocketException &e) {
        FFailureText = e.what();
        RaiseTlsNotice(FFailureText);
        if (IsUnderway(aSerial))
          HandshakeEnded(aSerial, kTlsFailure);
        return;
      }
    }
    try {
      FBackend->Open(address, FPortNumber);
      if (FConnectTimeout > LoopDuration::zero())
        FTarget->Arm(kConnectTimer, FConnectTimeout);
      return;
    } catch (const ESocketException &e) {
      // An address the system refuses at once (a family it does not have,
      // say) is one failed address like a refused connect.
      error = e.ErrorCode() != 0 ? e.ErrorCode() : kSystemFailure;
      FFailureText = e.what();
    } catch (...) {
      FLoop.Report(std::current_exception());
      error = kSystemFailure;
      FFailureText = ESocketException::FromError(error, "Connect").what();
    }
    if (FNextAddress < FAddresses.size()) {
      RaiseConnectNotice("Address " + address.ToString() + ": " + SocketErrorDesc(error) + " (#" +
                         std::to_string(error) + "); trying the next one");
      if (!IsUnderway(aSerial))
        return;
    }
  }
  HandshakeEnded(aSerial, error);
}

void TWSocket::AddressFailed(std::uint64_t aSerial, std::uint16_t anErrCode, bool aTimedOut) {
  const TSocketAddress address = FAddresses[FNextAddress - 1];
  FFailureText = ESocketException::FromError(anErrCode, "Connect").what();
  FTarget->Disarm(kConnectTimer);
  FSendBuffer.clear();
  FSendOffset = 0;
  FPlain.clear();
  FHandshaking = false;
  FBackend->Close();
  const bool another = FNextAddress < FAddresses.size();
  if (aTimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(FConnectTimeout).count();
    RaiseConnectNotice("No answer from address " + address.ToString() + " within " +
                       std::to_string(seconds) + " seconds");
  } else if (another) {
    RaiseConnectNotice("Address " + address.ToString() + ": " + SocketErrorDesc(anErrCode) + " (#" +
                       std::to_string(anErrCode) + "); trying the next one");
  }
  if (!IsUnderway(aSerial))
    return;
  if (another)
    OpenNextAddress(aSerial);
  else
    HandshakeEnded(aSerial, anErrCode);
}

void TWSocket::ConnectTimedOut() {
  // This is called from the loop; nothing may escape into it.
  try {
    if (FState != TSocketState::wsConnecting || !FBackend->IsOpen() || FNextAddress == 0)
      return;
    AddressFailed(FSerial, kTimedOut, true);
  } catch (...) {
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::RaiseConnectNotice(const std::string &aText) {
  try {
    if (const TConnectNotice handler = OnConnectNotice)
      handler(*this, aText);
  } catch (...) {
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::StopConnecting() {
  FBackend->CancelLookup();
  FTarget->Disarm(kConnectTimer);
}

int TWSocket::Send(const void *aData, int aLen) {
  if (FState != TSocketState::wsConnected && FState != TSocketState::wsSocksConnected)
    throw ESocketException::FromError(kNotConnected, "Send");
  if (aLen <= 0 || aData == nullptr)
    return 0;
  if (FTls) {
    std::string records;
    if (FTls->Outgoing(
            std::string_view(static_cast<const char *>(aData), static_cast<std::size_t>(aLen)),
            records) == TTlsStatus::Failed)
      throw ESocketException(FTls->FailureText(), kTlsFailure);
    try {
      Queue(records);
    } catch (const ESocketException &e) {
      // A TLS broker that refuses the session (a client certificate it does
      // not accept, under TLS 1.3 only after our side of the handshake) sends
      // its alert and resets the connection, and the reset often reaches the
      // next send first. The reason waits in what is still to be read, so the
      // failure is handled as the peer's close, from the loop, rather than
      // thrown at a caller who cannot tell what happened.
      const std::uint64_t serial = FSerial;
      const std::uint16_t code = e.ErrorCode();
      FTarget->Post([this, serial, code] {
        if (IsCurrent(serial))
          PeerClosed(code);
      });
    }
    return aLen;
  }
  FSendBuffer.append(static_cast<const char *>(aData), static_cast<std::size_t>(aLen));
  Flush();
  return aLen;
}

void TWSocket::Queue(const std::string &aBytes) {
  if (aBytes.empty())
    return;
  FSendBuffer += aBytes;
  Flush();
}

void TWSocket::Flush() {
  while (FSendOffset < FSendBuffer.size() && FBackend->IsOpen()) {
    const std::size_t taken =
        FBackend->Send(FSendBuffer.data() + FSendOffset, FSendBuffer.size() - FSendOffset);
    if (taken == 0)
      break; // the backend raises Write when there is room again
    FSendOffset += taken;
  }
  if (FSendOffset == FSendBuffer.size()) {
    FSendBuffer.clear();
    FSendOffset = 0;
  } else if (FSendOffset > FSendBuffer.size() / 2) {
    // Keeps the buffer from growing without bound while a slow peer reads.
    FSendBuffer.erase(0, FSendOffset);
    FSendOffset = 0;
  }
}

std::string TWSocket::ReceiveStrA() {
  if (!FBackend->IsOpen())
    return {};
  if (FTls)
    return std::exchange(FPlain, std::string());
  std::size_t waiting = FBackend->Pending();
  if (waiting == 0)
    waiting = kMinimumRead;
  return FBackend->Receive(waiting);
}

std::u16string TWSocket::GetXPort() {
  if ((FState == TSocketState::wsBound || FState == TSocketState::wsConnected ||
       FState == TSocketState::wsListening) &&
      FBackend->IsOpen()) {
    const std::string digits = std::to_string(FBackend->LocalPort());
    return std::u16string(digits.begin(), digits.end());
  }
  return u"error";
}

void TWSocket::Close() { CloseSocket(0, true); }

void TWSocket::CloseDelayed() {
  FTarget->Post([this] {
    const std::uint64_t serial = FSerial;
    AbortOnException(serial, [this] { Close(); });
  });
}

void TWSocket::ForgetPeer() {
  FAddr.clear();
  FAddrAssigned = false;
  FPort.clear();
  FPortAssigned = false;
  FProto = u"tcp";
  FTlsOptions.reset();
}

void TWSocket::RaiseClosed(std::uint16_t anErrCode) {
  if (FClosedRaised || FDestroying)
    return;
  FClosedRaised = true;
  if (const TSessionClosed handler = OnSessionClosed)
    handler(*this, anErrCode);
}

void TWSocket::CloseSocket(std::uint16_t anErrCode, bool aShutdown) {
  StopConnecting();
  if (!FBackend->IsOpen()) {
    // A connection without a socket is one whose lookup runs, or one
    // between two addresses: it closes like a connecting socket.
    const bool underway = !FClosedRaised;
    FState = TSocketState::wsClosed;
    if (underway) {
      FSendBuffer.clear();
      FSendOffset = 0;
      FPlain.clear();
      FHandshaking = false;
      ForgetPeer();
      RaiseClosed(anErrCode);
    }
    return;
  }
  FSendBuffer.clear();
  FSendOffset = 0;
  FPlain.clear();
  FHandshaking = false;
  if (aShutdown && FTls && FTls->Established()) {
    // An orderly close of ours tells the broker the session ended on
    // purpose; it goes out only if the system takes it at once.
    std::string closeNotify;
    FTls->Close(closeNotify);
    try {
      if (!closeNotify.empty())
        FBackend->Send(closeNotify.data(), closeNotify.size());
    } catch (const ESocketException &) {
      // The connection is being closed anyway.
    }
  }
  if (aShutdown)
    FBackend->Shutdown();
  FBackend->Close();
  FState = TSocketState::wsClosed;
  ForgetPeer();
  RaiseClosed(anErrCode);
}

void TWSocket::Abort() {
  StopConnecting();
  FSendBuffer.clear();
  FSendOffset = 0;
  FPlain.clear();
  FHandshaking = false;
  if (FBackend->IsOpen())
    FBackend->Close();
  if (!FClosedRaised)
    ForgetPeer();
  FState = TSocketState::wsClosed;
  try {
    RaiseClosed(0);
  } catch (...) {
    // The connection is gone already; a second failure changes nothing
    // here, but it is still told.
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::AbortOnException(std::uint64_t aSerial, const std::function<void()> &aStep) {
  try {
    aStep();
  } catch (...) {
    FLoop.Report(std::current_exception());
    if (aSerial == FSerial)
      Abort();
  }
}

void TWSocket::HandleNotice(SocketNotice aNotice, std::uint16_t anErrCode) {
  // This is called from the loop; nothing may escape into it.
  try {
    switch (aNotice) {
    case SocketNotice::Connect:
      ConnectCompleted(anErrCode);
      break;
    case SocketNotice::Read:
      DataWaiting(anErrCode);
      break;
    case SocketNotice::Write:
      // During a TLS handshake the state is still wsConnecting, but the
      // handshake's own records wait in the send buffer like any others.
      if (FState == TSocketState::wsConnected || FHandshaking) {
        try {
          Flush();
        } catch (const ESocketException &e) {
          // Nobody called for this send, so the failure ends the connection,
          // as a close by the peer does: what arrived before it is offered
          // first.
          PeerClosed(e.ErrorCode());
        }
      }
      break;
    case SocketNotice::Close:
      PeerClosed(anErrCode);
      break;
    }
  } catch (...) {
    // Only bookkeeping can get here (every handler call is guarded above);
    // the connection is left as it is.
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::ConnectCompleted(std::uint16_t anErrCode) {
  if (FState != TSocketState::wsConnecting || FHandshaking)
    return;
  const std::uint64_t serial = FSerial;
  if (anErrCode != 0) {
    AddressFailed(serial, anErrCode, false);
    return;
  }
  if (FTls) {
    // The connection counts as made once the handshake has ended.
    FHandshaking = true;
    FTlsStarted = true;
    std::string hello;
    if (FTls->Start(hello) == TTlsStatus::Failed) {
      TlsFailed(serial);
      return;
    }
    try {
      Queue(hello);
    } catch (const ESocketException &e) {
      PeerClosed(e.ErrorCode());
    }
    return;
  }
  HandshakeEnded(serial, anErrCode);
}

void TWSocket::HandshakeEnded(std::uint64_t aSerial, std::uint16_t anErrCode) {
  FTarget->Disarm(kConnectTimer);
  FHandshaking = false;
  FState = TSocketState::wsConnected;
  // The addresses that failed before this one are no failure of the
  // connection.
  if (anErrCode == 0)
    FFailureText.clear();
  AbortOnException(aSerial, [&] {
    if (const TSessionConnected handler = OnSessionConnected)
      handler(*this, anErrCode);
  });
  // A failed connection may have no socket left (a failed lookup, the
  // last address timed out); it still closes.
  if (!IsUnderway(aSerial))
    return;
  if (anErrCode != 0) {
    AbortOnException(aSerial, [&] { CloseSocket(0, false); });
    return;
  }
  try {
    Flush();
  } catch (const ESocketException &e) {
    PeerClosed(e.ErrorCode());
  }
}

void TWSocket::RaiseTlsNotice(const std::string &aText) {
  try {
    if (const TTlsNotice handler = OnTlsNotice)
      handler(*this, aText);
  } catch (...) {
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::TlsFailed(std::uint64_t aSerial) {
  if (FHandshaking)
    FFailureText = FTls->FailureText();
  RaiseTlsNotice(FTls->FailureText());
  if (!IsCurrent(aSerial))
    return;
  if (FHandshaking) {
    HandshakeEnded(aSerial, kTlsFailure);
    return;
  }
  AbortOnException(aSerial, [&] { CloseSocket(kTlsFailure, false); });
}

void TWSocket::TlsDataWaiting() {
  const std::uint64_t serial = FSerial;
  std::size_t waiting = FBackend->Pending();
  if (waiting == 0)
    waiting = kMinimumRead;
  const std::string received = FBackend->Receive(std::min(waiting, kTlsReadChunk));
  if (received.empty())
    return;
  std::string records;
  const TTlsStatus status = FTls->Incoming(received, records, FPlain);
  if (status == TTlsStatus::Failed) {
    TlsFailed(serial);
    return;
  }
  try {
    Queue(records);
  } catch (const ESocketException &e) {
    PeerClosed(e.ErrorCode());
    return;
  }
  if (FHandshaking && FTls->Established()) {
    RaiseTlsNotice(FTls->EstablishedText());
    if (!IsCurrent(serial))
      return;
    HandshakeEnded(serial, 0);
    if (!IsCurrent(serial))
      return;
  }
  if (FState == TSocketState::wsConnected && !FHandshaking && !FPlain.empty()) {
    try {
      if (const TDataAvailable handler = OnDataAvailable)
        handler(*this, 0);
    } catch (...) {
      FLoop.Report(std::current_exception());
    }
    if (!IsCurrent(serial))
      return;
  }
  if (status == TTlsStatus::Closed) {
    // A close_notify before the handshake has ended is a failed handshake:
    // the connection was never reported, so it must not be closed silently.
    if (FHandshaking) {
      FTls->PeerEnded(false, ClientCertificateSet());
      TlsFailed(serial);
      return;
    }
    AbortOnException(serial, [&] { CloseSocket(0, false); });
  }
}

void TWSocket::DataWaiting(std::uint16_t anErrCode) {
  if (!FBackend->IsOpen())
    return;
  if (FTls && (FHandshaking || FState == TSocketState::wsConnected)) {
    TlsDataWaiting();
    return;
  }
  if (FState != TSocketState::wsConnected)
    return;
  try {
    if (const TDataAvailable handler = OnDataAvailable)
      handler(*this, anErrCode);
  } catch (...) {
    // The connection stays open; the failure goes to the loop's reporter.
    FLoop.Report(std::current_exception());
  }
}

void TWSocket::PeerClosed(std::uint16_t anErrCode) {
  if (!FBackend->IsOpen())
    return;
  const std::uint64_t serial = FSerial;
  if (FTls) {
    // What came with the close may end the handshake, carry the last
    // messages, or say why the broker hung up (an alert).
    for (int round = 0;
         round < kMaxTlsDrainRounds && IsCurrent(serial) && FBackend->Pending() > 0 &&
         (FHandshaking || FState == TSocketState::wsConnected);
         ++round)
      TlsDataWaiting();
    if (!IsCurrent(serial))
      return;
    if (FTls->PeerEnded(anErrCode != 0, ClientCertificateSet())) {
      TlsFailed(serial);
      return;
    }
    AbortOnException(serial, [&] { CloseSocket(anErrCode, false); });
    return;
  }
  // What is still waiting is offered before the close, for as long as the
  // handler keeps reading.
  int unreadOffers = 0;
  while (IsCurrent(serial) && FState == TSocketState::wsConnected && OnDataAvailable) {
    const std::size_t waiting = FBackend->Pending();
    if (waiting == 0)
      break;
    DataWaiting(0);
    if (IsCurrent(serial) && FBackend->Pending() >= waiting && ++unreadOffers >= kMaxUnreadOffers)
      break;
  }
  if (!IsCurrent(serial))
    return;
  AbortOnException(serial, [&] { CloseSocket(anErrCode, false); });
}

} // namespace marquo

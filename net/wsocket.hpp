// TWSocket: a non-blocking TCP client connection over IPv4 or IPv6 whose
// events arrive through the event loop of the thread that created it.
//
// Use. Set Addr and Port (decimal), call Connect, and wait for
// OnSessionConnected. Write with Send, read with ReceiveStrA when
// OnDataAvailable is raised, end with Close or CloseDelayed. The same
// instance is reused for every later attempt.
//
// Addr is a host name, a dotted IPv4 address, or an IPv6 address, with or
// without brackets ("::1", "[::1]"; the brackets are not part of the
// address, and a numeric "%scope" may follow it). An address is opened at
// once by Connect. A name is looked up by the backend off the loop's thread
// (state wsDnsLookup), so a name server that does not answer never blocks
// the loop; every address the lookup gives, IPv6 and IPv4 alike, is then
// tried in the system's order until one connects. A refused, unreachable
// or otherwise failed connect, or one that times out, moves on to the next
// address; the connection fails only when every address has failed, with
// the last one's error. A TLS handshake that fails ends the connection at
// once: that broker was reached, and the next address would show the same
// certificate. Close, CloseDelayed or the TWSocket's destruction during the
// lookup abandon it: its late answer is dropped, and the close is told as
// for a connecting socket (OnSessionClosed(Sender, 0), not on destruction).
//
// Connect timeout. SetConnectTimeout(d) with d > 0 limits each address's
// attempt, from its open until OnSessionConnected (the TCP connect, and for
// TLS the handshake), to d on the TWSocket's own timer; then the socket is
// closed and the next address tried, or the connection fails with 10060.
// 0, the default, leaves the time to the system.
//
// Peer settings. A new connection is in wsClosed with Proto "tcp". Addr,
// Port and Proto can be changed only in wsClosed ("Cannot change Addr if
// not closed", and the same for Port and Proto); assigning the value they
// already hold is accepted in any state. Every close of an open socket, or
// of a connection whose lookup is still running, returns Addr and Port to
// unassigned and Proto to "tcp", so the peer is set again before each
// Connect.
//
// Events, all raised from the loop and never from inside the call that
// caused them, except OnSessionClosed raised by Close itself:
// - OnConnectNotice(Sender, Text): the course of Connect, in words for the
//   activity log: "Trying address ADDR" before each address is opened (for
//   an address given as Addr, from the loop just after Connect has opened
//   it), "Address ADDR: DESCRIPTION (#CODE); trying the next one" when an
//   address failed and another follows, and "No answer from address ADDR
//   within N seconds" when the connect timeout ran out, before the next
//   address or the failure. ADDR is without brackets ("::1").
// - OnSessionConnected(Sender, ErrCode): the outcome of Connect. State is
//   wsConnected during the call. With a non-zero code (the lookup's error,
//   such as 11001, or the last address's) the connection then closes itself
//   and OnSessionClosed(Sender, 0) follows; ConnectFailureText says why in
//   words.
// - OnDataAvailable(Sender, ErrCode): bytes are waiting; read them with
//   ReceiveStrA. Raised again while bytes remain after a read.
// - OnSessionClosed(Sender, ErrCode): the connection has ended. Raised once
//   per connection, never while the TWSocket is being destroyed; when the
//   peer or the network ends the connection, the data still waiting is
//   offered through OnDataAvailable first.
// An exception that escapes OnDataAvailable ends that handler's call (the
// connection stays open); one that escapes OnConnectNotice or OnTlsNotice
// goes no further, since the connection's course does not depend on them.
// One that escapes OnSessionConnected, OnSessionClosed or the deferred
// close aborts the connection: unsent data is dropped, the socket closed at
// once, and OnSessionClosed(Sender, 0) raised if it has not been raised for
// this connection yet. Either way the exception is reported to the loop's
// OnUnhandledException, never dropped without a trace. Handlers are called through copies, so a
// handler may reassign the event it runs from.
//
// TLS. SetTls (in wsClosed, before Connect) makes the next connection a TLS
// client session to Addr (without brackets: an address is checked against
// the certificate's IP addresses and gets no SNI) through the platform's
// TLS engine: Connect reads the files the options name (a file that cannot
// be used throws), the handshake runs once the TCP connection stands (an
// address whose connect timed out during it leaves the next address a
// fresh session), and OnSessionConnected comes only after it, with 0 once
// the broker's certificate has passed its check, or with kTlsFailure when
// the handshake failed. Send then encrypts and ReceiveStrA returns
// decrypted bytes; Close sends close_notify first. A send the system
// refuses on a TLS connection does not throw: the connection is closed
// from the loop as if the peer had closed it, after what waits to be read
// (usually the broker's alert saying why) is read.
// OnTlsNotice(Sender, Text) says, in words for the activity log, that the
// session is established (protocol and certificate) and why it failed,
// before the event that ends it. A TLS failure after the handshake closes
// the connection (OnSessionClosed with kTlsFailure).
//
// Errors are Windows Sockets error numbers on every platform (10061
// connection refused, 10060 timed out, 10051 network unreachable, 10065
// host unreachable, 10054 reset by the peer, 10057 not connected, 11001
// host not found, kTooManyLookups when earlier lookups still hang); 0 means
// success. Synchronous failures throw ESocketException and raise no event.
//
// A TWSocket must not be destroyed from inside one of its own event
// handlers; CloseDelayed closes it from there, and its owner frees it later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "loop/event_loop.hpp"
#include "net/socket_address.hpp"
#include "net/socket_backend.hpp"
#include "net/tls_engine.hpp"

namespace marquo {

enum class TSocketState {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsSocksConnected,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed,
  wsDnsLookup,
};

// The error a TLS failure reports through OnSessionConnected and
// OnSessionClosed; OnTlsNotice has said why.
inline constexpr std::uint16_t kTlsFailure = 12000;

class TTlsLayer;

// A failure of a TWSocket operation. What() is UTF-8 text; ErrorCode() the
// Windows Sockets error number, or 0 for refusals that are not socket
// errors ("Connect: No Port Specified" and the like).
class ESocketException : public std::runtime_error {
public:
  explicit ESocketException(const std::string &aMessage, std::uint16_t anErrorCode = 0)
      : std::runtime_error(aMessage), FErrorCode(anErrorCode) {}
  // The form used for socket errors: description + " (#" + number + " in " +
  // operation + ")".
  static ESocketException FromError(std::uint16_t anErrorCode, const std::string &anOperation);
  std::uint16_t ErrorCode() const { return FErrorCode; }

private:
  std::uint16_t FErrorCode;
};

// A short English description of a Windows Sockets error number.
std::string SocketErrorDesc(std::uint16_t anErrorCode);

class TWSocket {
public:
  using TSessionConnected = std::function<void(TWSocket &Sender, std::uint16_t ErrCode)>;
  using TDataAvailable = std::function<void(TWSocket &Sender, std::uint16_t ErrCode)>;
  using TSessionClosed = std::function<void(TWSocket &Sender, std::uint16_t ErrCode)>;
  using TTlsNotice = std::function<void(TWSocket &Sender, const std::string &Text)>;
  using TConnectNotice = std::function<void(TWSocket &Sender, const std::string &Text)>;

  // On the system's sockets; aLoop must be the platform's real loop.
  explicit TWSocket(EventLoop &aLoop);
  // On a backend of the caller's (tests); aLoop may then be any loop.
  TWSocket(EventLoop &aLoop, std::unique_ptr<SocketBackend> aBackend);
  ~TWSocket();
  TWSocket(const TWSocket &) = delete;
  TWSocket &operator=(const TWSocket &) = delete;

  const std::u16string &Addr() const { return FAddr; }
  void SetAddr(const std::u16string &aValue);
  const std::u16string &Port() const { return FPort; }
  void SetPort(const std::u16string &aValue);
  const std::u16string &Proto() const { return FProto; }
  void SetProto(const std::u16string &aValue);
  TSocketState State() const { return FState; }
  // The limit of each address's attempt (see above); 0 for none. Takes
  // effect at the next address opened.
  LoopDuration ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(LoopDuration aValue) { FConnectTimeout = aValue; }
  // TLS for the next connection, or plain TCP (nullopt, the default);
  // changed only in wsClosed, like the peer, and forgotten at every close.
  const std::optional<TTlsOptions> &Tls() const { return FTlsOptions; }
  void SetTls(std::optional<TTlsOptions> anOptions);
  // The certificates the broker sent in the last TLS session, kept until
  // the next Connect, so a refused certificate can be shown.
  std::vector<TTlsCertificate> TlsPeerChain() const;

  TSessionConnected OnSessionConnected;
  TDataAvailable OnDataAvailable;
  TSessionClosed OnSessionClosed;
  TTlsNotice OnTlsNotice;
  TConnectNotice OnConnectNotice;

  // Starts a connection attempt and returns at once; the outcome arrives as
  // OnSessionConnected. Throws ESocketException when a socket is in use or
  // a lookup runs ("Connect: Socket already in use"), when Port, Addr or
  // Proto is not set ("Connect: No Port Specified", "Connect: No IP Address
  // Specified", "Connect: No Protocol Specified"), when a TLS file cannot be
  // used, and, for an address given as Addr, when the system refuses the
  // socket or the connect at once. Nothing here waits for the network.
  void Connect();
  // Why the last connection failed, in words for the activity log, kept
  // until the next Connect; empty when it did not fail. A failed lookup:
  // "connect: Winsock Resolve Host: Cannot convert host address '" + host +
  // "' - " + description; a failed connect: description + " (#" + code +
  // " in Connect)" (ESocketException::FromError), 10060 for a timeout; a
  // TLS failure: the text OnTlsNotice gave.
  const std::string &ConnectFailureText() const { return FFailureText; }
  // Queues aLen bytes, hands the system what it takes now and the rest when
  // the socket is writable, in order; returns aLen (0 for aLen <= 0).
  // Outside wsConnected and wsSocksConnected it throws error 10057 in
  // "Send"; a system error throws too.
  int Send(const void *aData, int aLen);
  // The bytes waiting now, or an empty string.
  std::string ReceiveStrA();
  // The local port in decimal in wsBound, wsConnected or wsListening;
  // otherwise "error".
  std::u16string GetXPort();
  // Closes now: with an open socket, ends sending, closes, sets wsClosed
  // and raises OnSessionClosed(Sender, 0) (once per connection); without
  // one only sets wsClosed. Exceptions from the handler reach the caller.
  void Close();
  // Posts a close to the loop; Close runs when the loop dispatches it.
  void CloseDelayed();

  // Bytes queued by Send that the system has not taken yet.
  std::size_t BufferedBytes() const { return FSendBuffer.size() - FSendOffset; }

private:
  // A TLS session to HostText() with the options set; throws
  // ESocketException (kTlsFailure) when a file named cannot be used.
  std::unique_ptr<TTlsLayer> MakeTlsLayer() const;
  // Addr without the brackets of an IPv6 address.
  std::string HostText() const;
  void LookupDone(std::uint64_t aSerial, std::uint16_t anError,
                  const std::vector<TSocketAddress> &anAddresses);
  // Opens the addresses from FNextAddress on until one is opened, or fails
  // the connection when none is left; runs from the loop.
  void OpenNextAddress(std::uint64_t aSerial);
  // The current address failed with anErrCode, or its connect timed out:
  // its socket is closed, the notice raised, and the next address tried,
  // or the connection fails when it was the last.
  void AddressFailed(std::uint64_t aSerial, std::uint16_t anErrCode, bool aTimedOut);
  void ConnectTimedOut();
  void RaiseConnectNotice(const std::string &aText);
  // Ends the lookup or the attempt's timer, whichever runs.
  void StopConnecting();
  // The current connection, between Connect and its OnSessionClosed,
  // whether a socket is open or not (during the lookup, between two
  // addresses).
  bool IsUnderway(std::uint64_t aSerial) const { return aSerial == FSerial && !FClosedRaised; }
  void HandleNotice(SocketNotice aNotice, std::uint16_t anErrCode);
  void ConnectCompleted(std::uint16_t anErrCode);
  void DataWaiting(std::uint16_t anErrCode);
  void PeerClosed(std::uint16_t anErrCode);
  void Flush();
  // Ciphertext for the peer, in order with everything queued before it.
  void Queue(const std::string &aBytes);
  void TlsDataWaiting();
  void HandshakeEnded(std::uint64_t aSerial, std::uint16_t anErrCode);
  void TlsFailed(std::uint64_t aSerial);
  bool ClientCertificateSet() const { return FTlsOptions && !FTlsOptions->CertFile.empty(); }
  // Raises OnTlsNotice; an exception from it is reported and goes no
  // further, since the connection's own course does not depend on it.
  void RaiseTlsNotice(const std::string &aText);
  void CloseSocket(std::uint16_t anErrCode, bool aShutdown);
  // Runs aStep; if it throws while connection aSerial is still the current
  // one, the connection is aborted.
  void AbortOnException(std::uint64_t aSerial, const std::function<void()> &aStep);
  void Abort();
  void RaiseClosed(std::uint16_t anErrCode);
  void ForgetPeer();
  bool IsCurrent(std::uint64_t aSerial) const { return aSerial == FSerial && FBackend->IsOpen(); }

  EventLoop &FLoop; // where exceptions from handlers are reported
  std::unique_ptr<SocketBackend> FBackend;
  std::unique_ptr<EventTarget> FTarget; // the deferred close, the connect timer, notices

  std::u16string FAddr;
  std::u16string FPort;
  std::u16string FProto = u"tcp";
  bool FAddrAssigned = false;
  bool FPortAssigned = false;
  TSocketState FState = TSocketState::wsClosed;

  std::vector<TSocketAddress> FAddresses; // of the current connection
  std::size_t FNextAddress = 0;           // the one to try after the current one
  std::uint16_t FPortNumber = 0;          // host byte order
  LoopDuration FConnectTimeout{0};
  std::string FFailureText;

  std::optional<TTlsOptions> FTlsOptions;
  std::unique_ptr<TTlsLayer> FTls; // the current or last TLS session
  bool FHandshaking = false;
  bool FTlsStarted = false; // FTls has begun a handshake, so the next address needs a fresh one
  std::string FPlain;       // decrypted bytes not read yet

  std::string FSendBuffer;
  std::size_t FSendOffset = 0;
  std::uint64_t FSerial = 0; // counts connections, so late work can tell them apart
  bool FClosedRaised = true; // OnSessionClosed was raised for the current connection
  bool FDestroying = false;
};

} // namespace marquo

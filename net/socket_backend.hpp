// What TWSocket needs from the system: host name lookups that do not block
// the loop, one non-blocking TCP socket to an IPv4 or IPv6 address at a
// time, and its notifications in the style of Windows Sockets' window
// messages (connect completed, data waiting, writable again, closed).
//
// The system backend comes from CreateSystemSocketBackend (wsocket_win32.cpp
// on Windows Sockets 2, wsocket_posix.cpp on BSD sockets over the poll loop).
// Tests may hand TWSocket a backend of their own, for example a scripted
// peer on the fake loop.
//
// Contract:
// - Every error is a Windows Sockets error number; 0 means success. Calls
//   that fail throw ESocketException (wsocket.hpp) with that number and the
//   operation's name.
// - Notifications and lookup results are delivered from the event loop,
//   never from inside a call to the backend. After Close (or after the
//   backend has been destroyed) no notice is delivered for that socket;
//   after CancelLookup (or the backend's destruction) no lookup result.
// - Read is raised when bytes are waiting and is raised again only after a
//   Receive; Write is raised after a Send that was refused for lack of room,
//   once the socket can take more; Connect is raised once per Open with
//   the outcome; Close is raised once when the peer or the network ended
//   the connection, with 0 for an orderly close.
//
// Lookups. The system backends run the system's blocking lookup on a
// worker thread of its own, which posts the result back to the loop (a
// pipe watched by the poll loop; PostMessageW to a message-only window). A
// lookup that is cancelled, or whose backend is destroyed, is abandoned: its
// thread runs on until the system answers, owns everything it uses, and its
// result is dropped. At most kMaxHostLookups such threads run in the whole
// process; a lookup beyond them fails at once (from the loop) with
// kTooManyLookups, so a caller that keeps retrying while the name server
// does not answer cannot pile up threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_address.hpp"

namespace marquo {

class EventLoop;

enum class SocketNotice { Connect, Read, Write, Close };

// The most lookup threads of the system backends that run at once, in the
// whole process, abandoned ones included.
inline constexpr std::size_t kMaxHostLookups = 8;
// The error of a lookup refused because kMaxHostLookups are still running.
inline constexpr std::uint16_t kTooManyLookups = 12001;

// A blocking lookup of aHost: 0 and every address the system gives, in its
// order, or a Windows Sockets error number (11001 host not found, ...).
using BlockingLookup = std::function<std::uint16_t(const std::string &aHost,
                                                   std::vector<TSocketAddress> &anAddresses)>;

// The system's blocking lookup: getaddrinfo for TCP, of any family, in the
// system's order (no AI_ADDRCONFIG: on a machine whose only IPv6 address is
// ::1 that flag would hide ::1 for "localhost", and an address the machine
// cannot reach is refused at once and the next one tried anyway).
std::uint16_t SystemHostLookup(const std::string &aHost, std::vector<TSocketAddress> &anAddresses);

// Lookup threads of the system backends running now, abandoned ones
// included.
std::size_t RunningHostLookups();

class SocketBackend {
public:
  using Notify = std::function<void(SocketNotice aNotice, std::uint16_t anErrCode)>;
  // 0 and at least one address, or the lookup's error.
  using LookupDone =
      std::function<void(std::uint16_t anError, const std::vector<TSocketAddress> &anAddresses)>;

  virtual ~SocketBackend() = default;
  SocketBackend() = default;
  // A backend hands its own address to the loop that delivers its
  // notifications (a poll watch, posted work, a window's user data), so a
  // copy, or the object a move left behind, would receive another socket's
  // notifications.
  SocketBackend(const SocketBackend &) = delete;
  SocketBackend &operator=(const SocketBackend &) = delete;

  // Where notifications go; set once, before Open.
  virtual void SetNotify(Notify aNotify) = 0;
  // Starts looking aHost up and returns at once; aDone is called from the
  // loop with the outcome. A lookup still running is abandoned first. Every
  // failure of the lookup arrives through aDone; only a system that cannot
  // set one up (no pipe, no window) throws, in "Lookup".
  virtual void Lookup(const std::string &aHost, LookupDone aDone) = 0;
  // Abandons the running lookup, if any: its aDone is never called.
  virtual void CancelLookup() = 0;
  // Creates the socket for anAddr's family (zero linger, keep-alive off,
  // Nagle on), asks for notifications and starts a non-blocking connect to
  // anAddr, port aPort (in host byte order). The outcome arrives as a
  // Connect notice; an error the system reports at once throws, for the
  // socket's creation with the operation "Connect (socket)", for the
  // connect with "Connect".
  virtual void Open(const TSocketAddress &anAddr, std::uint16_t aPort) = 0;
  virtual bool IsOpen() const = 0;
  // Hands up to aLen bytes to the system; returns how many it took, 0 when
  // it has no room now (a Write notice follows). Throws "Send" otherwise.
  virtual std::size_t Send(const char *aData, std::size_t aLen) = 0;
  // How many bytes can be read now.
  virtual std::size_t Pending() = 0;
  // Reads up to aMax bytes; empty when nothing could be read.
  virtual std::string Receive(std::size_t aMax) = 0;
  // The socket's local port, in host byte order; 0 when unknown.
  virtual std::uint16_t LocalPort() = 0;
  // Ends the sending direction (errors are ignored).
  virtual void Shutdown() = 0;
  // Closes the socket at once; unsent data is discarded.
  virtual void Close() = 0;
};

// The platform's backend; it delivers its notifications through aLoop,
// which must be the platform's real loop (CreateEventLoop()). aLookup
// replaces SystemHostLookup (tests); it runs on worker threads that may
// outlive the backend, so whatever it uses it must own.
std::unique_ptr<SocketBackend> CreateSystemSocketBackend(EventLoop &aLoop,
                                                         BlockingLookup aLookup = nullptr);

} // namespace marquo

// THostLookup: one lookup of a system socket backend, shared between the
// loop's thread and the worker thread that runs the blocking lookup. The
// portable half of the backends' lookups; how the worker wakes the loop (a
// byte written to a pipe, a message posted to a window) is the platform's.
//
// The worker owns a reference to the shared state, and the state owns the
// wake-up function and whatever that holds (the pipe, the window's
// handle). Abandon drops the wake-up under the state's lock, so once it has
// returned the worker touches nothing of the backend's: a result that comes
// later is stored where nobody looks and freed with the state when the
// worker lets go of it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket_backend.hpp"

namespace marquo {

class THostLookup {
public:
  // Called on the worker thread, under the lookup's lock, once the result
  // is in; it may only post to the loop (it must not block or call back).
  using Wake = std::function<void()>;

  struct TResult {
    std::uint16_t Error = 0;
    std::vector<TSocketAddress> Addresses;
    // What the blocking lookup threw, for the loop's reporter; Error is
    // then 11003 (a non-recoverable error).
    std::exception_ptr Failure;
  };

  // Runs aLookup for aHost on a detached worker thread. When
  // kMaxHostLookups threads run already, or no thread can be started, the
  // result is kTooManyLookups and aWake is called at once, from inside
  // Start, so the caller still hears of it through its loop.
  static std::shared_ptr<THostLookup> Start(const std::string &aHost, BlockingLookup aLookup,
                                            Wake aWake);

  // From now on the worker wakes nobody; the wake-up function and what it
  // holds are released here.
  void Abandon();
  // The result, once it is in; false before. Called on the loop's thread
  // after the wake-up.
  bool Take(TResult &aResult);

  explicit THostLookup(Wake aWake) : FWake(std::move(aWake)) {}

private:
  void Finish(TResult aResult);

  std::mutex FMutex;
  Wake FWake;
  bool FDone = false;
  TResult FResult;
};

} // namespace marquo

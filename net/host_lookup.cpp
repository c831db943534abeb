#include "net/host_lookup.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace marquo {

namespace {

// WSANO_RECOVERY: what a lookup that threw is reported as.
constexpr std::uint16_t kNonRecoverable = 11003;

std::atomic<std::size_t> gRunning{0};

} // namespace

std::size_t RunningHostLookups() { return gRunning.load(); }

std::shared_ptr<THostLookup> THostLookup::Start(const std::string &aHost, BlockingLookup aLookup,
                                                Wake aWake) {
  auto lookup = std::make_shared<THostLookup>(std::move(aWake));
  // A place is taken before the thread exists and given back by the thread
  // as its very last step, so the count never falls below the threads that
  // are still running.
  if (gRunning.fetch_add(1) >= kMaxHostLookups) {
    gRunning.fetch_sub(1);
    lookup->Finish(TResult{kTooManyLookups, {}, nullptr});
    return lookup;
  }
  try {
    std::thread([lookup, host = aHost, blocking = std::move(aLookup)] {
      TResult result;
      // Nothing may escape a thread's function; what the lookup throws goes
      // to the loop with the result, and the loop reports it.
      try {
        result.Error = blocking(host, result.Addresses);
      } catch (...) {
        result.Failure = std::current_exception();
        result.Error = kNonRecoverable;
        result.Addresses.clear();
      }
      if (result.Error == 0 && result.Addresses.empty())
        result.Error = 11001; // a name without addresses is not found
      lookup->Finish(std::move(result));
      gRunning.fetch_sub(1);
    }).detach();
  } catch (const std::system_error &) {
    gRunning.fetch_sub(1);
    lookup->Finish(TResult{kTooManyLookups, {}, nullptr});
  }
  return lookup;
}

void THostLookup::Finish(TResult aResult) {
  const std::lock_guard<std::mutex> lock(FMutex);
  FResult = std::move(aResult);
  FDone = true;
  if (FWake)
    FWake();
}

void THostLookup::Abandon() {
  // Taken out under the lock, so a worker that finishes from now on finds
  // no wake-up, and one that was waking the loop has done so before the
  // lock was had; what it holds is released once the lock is given back.
  Wake wake;
  const std::lock_guard<std::mutex> lock(FMutex);
  wake = std::move(FWake);
  FWake = nullptr;
}

bool THostLookup::Take(TResult &aResult) {
  const std::lock_guard<std::mutex> lock(FMutex);
  if (!FDone)
    return false;
  aResult = std::move(FResult);
  FDone = false;
  return true;
}

} // namespace marquo

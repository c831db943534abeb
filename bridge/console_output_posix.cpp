/*
 * Queues log text for a descriptor and writes it only when poll reports it writable, so the event
 * loop never waits on slow output. Write queues a text, or drops and counts it once
 * kMaxQueuedBytes would be passed, then calls Pump. Pump writes what it can and watches the
 * descriptor on the loop while text is left. Once the queue empties after drops, a line giving
 * their count is queued. The destructor stops watching and lets Flush write the rest for up to
 * kFinalFlushTime.
 */
#include "bridge/console_output_posix.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace marquo {

TConsoleOutput::TConsoleOutput(PollEventLoop &aLoop, int aFd) : FLoop(aLoop), FFd(aFd) {}

TConsoleOutput::~TConsoleOutput() {
  if (FWatch != 0)
    FLoop.Unwatch(FWatch);
  FWatch = 0;
  Flush(kFinalFlushTime);
}

std::string TConsoleOutput::DroppedLine(std::uint64_t aCount) {
  return std::to_string(aCount) +
         (aCount == 1 ? " log line was dropped" : " log lines were dropped") +
         ": the output did not keep up\n";
}

void TConsoleOutput::Write(std::string aBytes) {
  // A text is dropped whole rather than cut, so only complete lines are written.
  if (FQueuedBytes + aBytes.size() > kMaxQueuedBytes) {
    ++FDropped;
    return;
  }
  FQueuedBytes += aBytes.size();
  FQueue.push_back(std::move(aBytes));
  Pump();
}

void TConsoleOutput::Flush(std::chrono::milliseconds aTime) {
  const auto deadline = std::chrono::steady_clock::now() + aTime;
  for (;;) {
    WriteReady();
    // The drop report waits for an empty queue so it follows the lines queued before the drops;
    // continue writes it before the deadline is checked.
    if (FQueue.empty() && FDropped > 0) {
      FQueue.push_back(DroppedLine(FDropped));
      FQueuedBytes += FQueue.back().size();
      FDropped = 0;
      continue;
    }
    if (FQueue.empty())
      return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    // The wait is bounded by what is left of aTime; an interrupted poll just loops again.
    pollfd descriptor{FFd, POLLOUT, 0};
    if (poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return;
  }
}

void TConsoleOutput::Pump() {
  WriteReady();
  if (FQueue.empty() && FDropped > 0) {
    FQueue.push_back(DroppedLine(FDropped));
    FQueuedBytes += FQueue.back().size();
    FDropped = 0;
    WriteReady();
  }
  // The watch's callback is Pump itself, which removes the watch once everything is written.
  if (!FQueue.empty() && FWatch == 0)
    FWatch = FLoop.Watch(FFd, POLLOUT, [this](short) { Pump(); });
  else if (FQueue.empty() && FWatch != 0) {
    FLoop.Unwatch(FWatch);
    FWatch = 0;
  }
}

void TConsoleOutput::WriteReady() {
  while (!FQueue.empty()) {
    pollfd descriptor{FFd, POLLOUT, 0};
    const int ready = poll(&descriptor, 1, 0);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || (descriptor.revents & POLLNVAL)) {
      Discard();
      return;
    }
    // Not writable now; an error or a hang-up is left to the write, which
    // names it.
    if (!(descriptor.revents & (POLLOUT | POLLERR | POLLHUP)))
      return;
    const std::string &text = FQueue.front();
    // At most PIPE_BUF bytes go in one write, a size POSIX writes to a pipe in one piece.
    const std::size_t chunk = std::min<std::size_t>(text.size() - FWritten, PIPE_BUF);
    const ssize_t written = write(FFd, text.data() + FWritten, chunk);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      // EPIPE (SIGPIPE is ignored), ENOSPC, EBADF, EIO: nobody reads what
      // is queued, and nobody could read a report of its loss.
      Discard();
      return;
    }
    // FWritten is how far into the front text earlier writes got: after 60 bytes of a 100-byte
    // text, the next write starts at byte 60.
    FWritten += static_cast<std::size_t>(written);
    FQueuedBytes -= static_cast<std::size_t>(written);
    if (FWritten == text.size()) {
      FQueue.pop_front();
      FWritten = 0;
    }
  }
}

void TConsoleOutput::Discard() {
  FQueue.clear();
  FWritten = 0;
  FQueuedBytes = 0;
  // The drop count goes too: no report of the loss could be read.
  FDropped = 0;
}

} // namespace marquo

// TConsoleOutput: the headless bridge's log written to its standard output
// without ever holding up the program's one thread.
//
// A reader of the output that pauses (a pager, a pipe into a program that
// is busy) used to block the write of a log line, and with it the bridge:
// the broker dropped it for silence and even SIGTERM went unheard. Now each
// line is written only as far as the descriptor takes it at once; the rest
// waits in a queue of at most kMaxQueuedBytes, written as the descriptor
// becomes writable again (the loop watches it for POLLOUT while the queue
// holds anything). A line that does not fit in the queue is dropped and
// counted, and once the queue has drained one line says how many were
// dropped.
//
// The descriptor's flags are left as they are: O_NONBLOCK would be set on an
// open file description that the shell, a terminal or the other programs of
// a pipeline share, and would make their writes fail. Instead a write is
// made only after poll() with no wait has said that the descriptor is
// writable, and it is at most PIPE_BUF bytes. For a pipe that is exact: a
// pipe is writable when it has room for PIPE_BUF bytes, and a write that
// small never waits. A terminal takes what fits in its buffer; only one
// that its owner has paused in the middle of a chunk could still hold up a
// write, which a log may then make wait.
//
// An output that fails (a closed reader, a full disk, /dev/full) keeps the
// program going as it always has: what is queued is discarded, and each
// later line is tried again, once, as it comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "loop/event_loop_posix.hpp"

namespace marquo {

class TConsoleOutput {
public:
  // The most bytes that wait for a slow reader; about ten thousand lines.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  // How long the program waits at its end for a slow reader to take what is
  // queued.
  static constexpr std::chrono::milliseconds kFinalFlushTime{1000};

  // aFd stays the caller's and must outlive this object, as must aLoop.
  TConsoleOutput(PollEventLoop &aLoop, int aFd);
  // Writes what is still queued for at most kFinalFlushTime.
  ~TConsoleOutput();

  TConsoleOutput(const TConsoleOutput &) = delete;
  TConsoleOutput &operator=(const TConsoleOutput &) = delete;

  // aBytes is one or more whole lines, each ending in a line feed.
  void Write(std::string aBytes);

  // Writes what is queued, waiting for the descriptor, for at most aTime.
  void Flush(std::chrono::milliseconds aTime);

  std::size_t QueuedBytes() const { return FQueuedBytes; }
  // The lines dropped since the last report of dropped lines was queued.
  std::uint64_t Dropped() const { return FDropped; }

  // The line that reports aCount dropped lines, with its line feed.
  static std::string DroppedLine(std::uint64_t aCount);

private:
  // Writes while the descriptor takes data at once, queues the report of
  // dropped lines once the queue is empty, and watches the descriptor while
  // anything is left.
  void Pump();
  // Writes while the descriptor takes data at once.
  void WriteReady();
  void Discard();

  PollEventLoop &FLoop;
  int FFd;
  std::deque<std::string> FQueue;
  // How much of the first queued text has been written.
  std::size_t FWritten = 0;
  std::size_t FQueuedBytes = 0;
  std::uint64_t FDropped = 0;
  PollEventLoop::WatchId FWatch = 0;
};

} // namespace marquo

// start_to_online: how long a program takes from its start to the line of
// its output that says it is ready, for the start-to-online row of
// bench/run.sh (the bridge until its subscription is granted, next to
// mosquitto_sub until it has its SUBACK).
//
//   start_to_online COUNT PATTERN -- PROGRAM [ARG]...
//
// Starts PROGRAM COUNT times, one after the other, with its standard output
// and error on a pipe, and times each run from just before the start to the
// first line that holds PATTERN. The program is then ended with SIGTERM
// (SIGKILL after 10 s) and waited for before the next start, so a program
// that allows one copy at a time is measured as it starts alone. Prints
// "median_ms X", "min_ms X" and "max_ms X". Exit status 1 when a run did not
// print the pattern within 20 s, 2 for a command line that does not fit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr auto kRunLimit = std::chrono::seconds(20);
constexpr auto kEndLimit = std::chrono::seconds(10);

// Ends aChild: SIGTERM, then SIGKILL once kEndLimit has passed.
void End(pid_t aChild) {
  kill(aChild, SIGTERM);
  const auto deadline = TClock::now() + kEndLimit;
  while (TClock::now() < deadline) {
    if (waitpid(aChild, nullptr, WNOHANG) == aChild)
      return;
    usleep(10000);
  }
  kill(aChild, SIGKILL);
  waitpid(aChild, nullptr, 0);
}

// One run: milliseconds from the start to the pattern's line, or a
// negative number when it did not come in time.
double TimeOneRun(const std::string &aPattern, char **anArgv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  const auto start = TClock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execvp(anArgv[0], anArgv);
    _exit(127);
  }
  close(out[1]);
  std::string pending;
  double found = -1;
  while (found < 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + kRunLimit - TClock::now());
    if (left.count() <= 0)
      break;
    pollfd entry{out[0], POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // Only whole lines are looked at; the last, unfinished one waits.
    const std::size_t end = pending.rfind('\n');
    if (end == std::string::npos)
      continue;
    if (pending.find(aPattern) < end)
      found = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    pending.erase(0, end + 1);
  }
  End(child);
  close(out[0]);
  return found;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: start_to_online COUNT PATTERN -- PROGRAM [ARG]...\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  if (count < 1)
    return 2;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const double ms = TimeOneRun(argv[2], argv + 4);
    if (ms < 0) {
      std::fprintf(stderr, "start_to_online: run %d printed no \"%s\" within %lld s\n", i + 1,
                   argv[2], static_cast<long long>(kRunLimit.count()));
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  // The median of an even count is the mean of the middle two.
  const std::size_t middle = times.size() / 2;
  const double median = times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  std::printf("median_ms %.2f\nmin_ms %.2f\nmax_ms %.2f\n", median, times.front(), times.back());
  return 0;
}

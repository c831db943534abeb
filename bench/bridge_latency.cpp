// bridge_latency: how long a voice command takes from the broker to the
// frontend, next to how long the broker's own subscriber takes to print it.
//
//   bridge_latency --port PORT [--topic TOPIC] [--count N] [--warmup N]
//                  [--sub-host HOST] [--sub-port PORT] [--cafile FILE]
//
// The running bridge must already be online on the private broker with
// TOPIC as its subscription. The driver binds the control endpoint itself
// ($XDG_RUNTIME_DIR/FMQControlForm, which the caller points at a private
// folder), starts mosquitto_sub on the same topic and mosquitto_pub -l as
// the publisher, and then sends one message at a time: it writes the
// envelope line to the publisher, waits until both the bridge's datagram
// and mosquitto_sub's printed line carrying that message's number have
// arrived, and only then sends the next one. Each side's time is from the
// write to the arrival. It prints the median and the 99th percentile of
// each side in microseconds, one "name value" pair per line, and exits 1
// when a message does not arrive within 5 s.
//
// The publisher always connects to 127.0.0.1:PORT. mosquitto_sub connects
// to --sub-host and --sub-port (127.0.0.1 and PORT unless given), with
// --cafile when given, which makes it speak TLS: so the reference can sit
// on the same TLS listener as the bridge while the publisher's side, the
// same for both subscribers, stays as it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/frontend_port.hpp"

namespace {

using TClock = std::chrono::steady_clock;

// How long one message may take on either side before the run counts as
// failed: far beyond any loopback delivery, short enough that a lost
// message ends the run quickly.
constexpr auto kMessageLimit = std::chrono::seconds(5);
// How long the subscriptions may take to become effective at the start.
constexpr auto kReadyLimit = std::chrono::seconds(20);

volatile std::sig_atomic_t gStopped = 0;

void OnStopSignal(int) { gStopped = 1; }

std::runtime_error SystemError(const std::string &aWhat) {
  return std::runtime_error(aWhat + ": " + std::strerror(errno));
}

// A file descriptor that is closed when it goes out of scope.
class TFd {
public:
  TFd() = default;
  explicit TFd(int aFd) : FFd(aFd) {}
  TFd(TFd &&anOther) noexcept : FFd(std::exchange(anOther.FFd, -1)) {}
  TFd &operator=(TFd &&anOther) noexcept {
    if (this != &anOther) {
      Reset();
      FFd = std::exchange(anOther.FFd, -1);
    }
    return *this;
  }
  ~TFd() { Reset(); }

  int Get() const { return FFd; }
  void Reset() {
    if (FFd >= 0)
      close(FFd);
    FFd = -1;
  }

private:
  int FFd = -1;
};

// A child program with one end of a pipe: its standard input (we write) or
// its standard output (we read). The child is ended and reaped when the
// object goes, so no path out of the driver leaves a client connected to
// the broker.
class TChildProcess {
public:
  enum class TPipe { ToChild, FromChild };

  TChildProcess(const std::vector<std::string> &anArgs, TPipe aPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw SystemError("pipe");
    TFd readEnd(fds[0]);
    TFd writeEnd(fds[1]);
    std::vector<char *> argv;
    for (const std::string &arg : anArgs)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    FPid = fork();
    if (FPid < 0)
      throw SystemError("fork");
    if (FPid == 0) {
      // The child: only async-signal-safe calls until exec.
      if (aPipe == TPipe::ToChild)
        dup2(readEnd.Get(), STDIN_FILENO);
      else
        dup2(writeEnd.Get(), STDOUT_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    FPipe = aPipe == TPipe::ToChild ? std::move(writeEnd) : std::move(readEnd);
  }
  TChildProcess(const TChildProcess &) = delete;
  TChildProcess &operator=(const TChildProcess &) = delete;

  ~TChildProcess() {
    // Closing the publisher's input lets it say goodbye; the signal ends
    // whichever child is still there.
    FPipe.Reset();
    kill(FPid, SIGTERM);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  int Fd() const { return FPipe.Get(); }

private:
  pid_t FPid = -1;
  TFd FPipe;
};

// The frontend's control endpoint, bound by the driver in place of the
// frontend; the socket file is removed again at the end.
class TControlEndpoint {
public:
  TControlEndpoint() : FPath(marquo::ControlEndpointPath()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (FPath.size() >= sizeof address.sun_path)
      throw std::runtime_error("control endpoint path too long: " + FPath);
    std::memcpy(address.sun_path, FPath.c_str(), FPath.size() + 1);
    FSocket = TFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (FSocket.Get() < 0)
      throw SystemError("socket");
    // The caller's private runtime folder holds nothing but what an earlier,
    // interrupted run may have left.
    unlink(FPath.c_str());
    if (bind(FSocket.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
      throw SystemError("bind " + FPath);
  }
  TControlEndpoint(const TControlEndpoint &) = delete;
  TControlEndpoint &operator=(const TControlEndpoint &) = delete;
  ~TControlEndpoint() { unlink(FPath.c_str()); }

  int Fd() const { return FSocket.Get(); }

private:
  std::string FPath;
  TFd FSocket;
};

// The message number after the last "uest " in a text: the bridge sends the
// subject lower-cased ("game castle quest 17"), mosquitto_sub prints the
// payload as published ("Castle Quest 17").
std::optional<long> MessageNumber(std::string_view aText) {
  const std::size_t at = aText.rfind("uest ");
  if (at == std::string_view::npos)
    return std::nullopt;
  long number = 0;
  bool any = false;
  for (std::size_t i = at + 5; i < aText.size() && aText[i] >= '0' && aText[i] <= '9'; ++i) {
    number = number * 10 + (aText[i] - '0');
    any = true;
  }
  return any ? std::optional<long>(number) : std::nullopt;
}

std::string Envelope(long aNumber) {
  return "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"Find Game Castle Quest " +
         std::to_string(aNumber) + "\\\"}\"]}\n";
}

struct TOptions {
  std::string Port;
  std::string SubHost = "127.0.0.1";
  std::string SubPort;
  std::string CaFile;
  std::string Topic = "Flinto/ga";
  long Count = 1000;
  long Warmup = 100;
};

// Watches both receivers and tells, per message number, when each side
// has it.
class TArrivals {
public:
  TArrivals(TControlEndpoint &anEndpoint, TChildProcess &aSubscriber)
      : FEndpoint(anEndpoint), FSubscriber(aSubscriber) {}

  struct TTimes {
    std::optional<TClock::time_point> Ours;
    std::optional<TClock::time_point> Reference;
  };

  // Waits until both sides have message aNumber, or until aDeadline;
  // arrivals of older numbers (late answers to the warm-up) are skipped.
  TTimes WaitFor(long aNumber, TClock::time_point aDeadline) {
    TTimes times;
    while (!(times.Ours && times.Reference) && !gStopped) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          aDeadline - TClock::now());
      if (left.count() < 0)
        break;
      pollfd fds[2] = {{FEndpoint.Fd(), POLLIN, 0}, {FSubscriber.Fd(), POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(left.count()) + 1);
      // One reading of the clock for both, so that a side is not charged
      // for the time spent reading the other.
      const TClock::time_point now = TClock::now();
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        throw SystemError("poll");
      }
      if (fds[0].revents & POLLIN)
        ReadDatagrams(aNumber, now, times);
      if (fds[1].revents & (POLLIN | POLLHUP))
        ReadLines(aNumber, now, times);
    }
    return times;
  }

private:
  void ReadDatagrams(long aNumber, TClock::time_point aNow, TTimes &aTimes) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(FEndpoint.Fd(), buffer, sizeof buffer, 0);
      if (got < 0)
        return;
      if (MessageNumber(std::string_view(buffer, static_cast<std::size_t>(got))) == aNumber)
        aTimes.Ours = aNow;
    }
  }

  void ReadLines(long aNumber, TClock::time_point aNow, TTimes &aTimes) {
    char buffer[4096];
    const ssize_t got = read(FSubscriber.Fd(), buffer, sizeof buffer);
    // A stop signal reaches mosquitto_sub too; its end is then no failure.
    if (got == 0 && !gStopped)
      throw std::runtime_error("mosquitto_sub ended");
    if (got <= 0)
      return;
    FPending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = FPending.find('\n')) != std::string::npos) {
      if (MessageNumber(std::string_view(FPending).substr(0, end)) == aNumber)
        aTimes.Reference = aNow;
      FPending.erase(0, end + 1);
    }
  }

  TControlEndpoint &FEndpoint;
  TChildProcess &FSubscriber;
  std::string FPending;
};

void WriteAll(int aFd, const std::string &aText) {
  std::size_t done = 0;
  while (done < aText.size()) {
    const ssize_t wrote = write(aFd, aText.data() + done, aText.size() - done);
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      throw SystemError("write to mosquitto_pub");
    }
    done += static_cast<std::size_t>(wrote);
  }
}

double Microseconds(TClock::duration aDuration) {
  return std::chrono::duration<double, std::micro>(aDuration).count();
}

// The nearest-rank percentile of sorted values.
double Percentile(const std::vector<double> &aSorted, double aFraction) {
  const auto rank = static_cast<std::size_t>(aFraction * static_cast<double>(aSorted.size()) + 0.999999);
  return aSorted[std::clamp<std::size_t>(rank, 1, aSorted.size()) - 1];
}

std::optional<TOptions> ParseOptions(int argc, char **argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc)
      return std::nullopt;
    const std::string value = argv[++i];
    if (option == "--port")
      options.Port = value;
    else if (option == "--topic")
      options.Topic = value;
    else if (option == "--count")
      options.Count = std::stol(value);
    else if (option == "--warmup")
      options.Warmup = std::stol(value);
    else if (option == "--sub-host")
      options.SubHost = value;
    else if (option == "--sub-port")
      options.SubPort = value;
    else if (option == "--cafile")
      options.CaFile = value;
    else
      return std::nullopt;
  }
  if (options.Port.empty() || options.Count < 1 || options.Warmup < 0)
    return std::nullopt;
  if (options.SubPort.empty())
    options.SubPort = options.Port;
  return options;
}

int Run(const TOptions &anOptions) {
  TControlEndpoint endpoint;
  std::vector<std::string> subscriberArgs = {"mosquitto_sub", "-h", anOptions.SubHost, "-p",
                                             anOptions.SubPort, "-t", anOptions.Topic, "-q", "0",
                                             "-i", "bench-latency-sub"};
  if (!anOptions.CaFile.empty()) {
    subscriberArgs.push_back("--cafile");
    subscriberArgs.push_back(anOptions.CaFile);
  }
  TChildProcess subscriber(subscriberArgs, TChildProcess::TPipe::FromChild);
  TChildProcess publisher({"mosquitto_pub", "-h", "127.0.0.1", "-p", anOptions.Port, "-t",
                           anOptions.Topic, "-q", "0", "-i", "bench-latency-pub", "-l"},
                          TChildProcess::TPipe::ToChild);
  TArrivals arrivals(endpoint, subscriber);

  // mosquitto_sub prints nothing when its subscription is in place, so
  // messages are sent until one reaches both sides; from then on every
  // message does.
  long number = 0;
  const TClock::time_point readyDeadline = TClock::now() + kReadyLimit;
  for (;;) {
    if (gStopped || TClock::now() > readyDeadline) {
      std::fprintf(stderr, "bridge_latency: the subscriptions did not become ready\n");
      return 1;
    }
    WriteAll(publisher.Fd(), Envelope(++number));
    const auto times = arrivals.WaitFor(number, TClock::now() + std::chrono::milliseconds(200));
    if (times.Ours && times.Reference)
      break;
  }

  std::vector<double> ours;
  std::vector<double> reference;
  // The warm-up messages are timed like the others but not kept: the
  // first ones after start-up find cold caches and lazily built state.
  for (long i = 0; i < anOptions.Warmup + anOptions.Count; ++i) {
    ++number;
    const TClock::time_point sent = TClock::now();
    WriteAll(publisher.Fd(), Envelope(number));
    const auto times = arrivals.WaitFor(number, sent + kMessageLimit);
    if (gStopped)
      return 130;
    if (!times.Ours || !times.Reference) {
      std::fprintf(stderr, "bridge_latency: message %ld did not reach %s within 5 s\n", number,
                   !times.Ours ? "the control endpoint" : "mosquitto_sub");
      return 1;
    }
    if (i >= anOptions.Warmup) {
      ours.push_back(Microseconds(*times.Ours - sent));
      reference.push_back(Microseconds(*times.Reference - sent));
    }
  }

  std::sort(ours.begin(), ours.end());
  std::sort(reference.begin(), reference.end());
  std::printf("messages %zu\n", ours.size());
  std::printf("ours_median_us %.1f\n", Percentile(ours, 0.5));
  std::printf("ours_p99_us %.1f\n", Percentile(ours, 0.99));
  std::printf("reference_median_us %.1f\n", Percentile(reference, 0.5));
  std::printf("reference_p99_us %.1f\n", Percentile(reference, 0.99));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::optional<TOptions> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: bridge_latency --port PORT [--topic TOPIC] [--count N] [--warmup N]\n"
                 "                      [--sub-host HOST] [--sub-port PORT] [--cafile FILE]\n");
    return 2;
  }
  // Without SA_RESTART, so that a stop signal cuts a wait short and the
  // children and the socket file are cleaned up on the way out.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A publisher that died must surface as a failed write, not end the driver.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(*options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bridge_latency: %s\n", error.what());
    return 1;
  }
}

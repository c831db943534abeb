#include "bridge/local_system.hpp"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

#include "common/file_system.hpp"
#include "common/utf.hpp"

namespace marquo {
namespace {

// How long the volume change may hold up the (only) thread when the sound
// server is slow or gone.
constexpr auto kSoundServerTimeout = std::chrono::seconds(2);

// A short-lived connection to the user's sound server, run on its own main
// loop until each step is done or the time is up.
class TSoundServer {
public:
  TSoundServer() : FDeadline(std::chrono::steady_clock::now() + kSoundServerTimeout) {
    FLoop = pa_mainloop_new();
    if (!FLoop)
      return;
    FContext = pa_context_new(pa_mainloop_get_api(FLoop), "marquo bridge");
    if (!FContext || pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return;
    while (Iterate()) {
      const pa_context_state_t state = pa_context_get_state(FContext);
      if (state == PA_CONTEXT_READY) {
        FReady = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state))
        break;
    }
  }

  ~TSoundServer() {
    if (FContext) {
      pa_context_disconnect(FContext);
      pa_context_unref(FContext);
    }
    if (FLoop)
      pa_mainloop_free(FLoop);
  }

  TSoundServer(const TSoundServer &) = delete;
  TSoundServer &operator=(const TSoundServer &) = delete;

  pa_context *Context() const { return FReady ? FContext : nullptr; }

  // Why the server cannot be used, or why its last step failed.
  std::u16string Failure() const {
    if (FTimedOut)
      return u"the sound server did not answer within " +
             Utf8ToUtf16(std::to_string(kSoundServerTimeout.count())) + u" seconds";
    if (!FLoop || !FContext)
      return u"no sound server: out of memory";
    const std::u16string reason = Utf8ToUtf16(pa_strerror(pa_context_errno(FContext)));
    return FReady ? reason : u"no sound server: " + reason;
  }

  // True when the last step failed because what it named does not exist.
  bool NothingFound() const {
    return FReady && !FTimedOut && pa_context_errno(FContext) == PA_ERR_NOENTITY;
  }

  // Runs the loop until anOperation has finished; false when it did not in
  // time.
  bool Wait(pa_operation *anOperation) {
    if (!anOperation)
      return false;
    bool done = false;
    while (Iterate()) {
      if (pa_operation_get_state(anOperation) != PA_OPERATION_RUNNING) {
        done = true;
        break;
      }
    }
    if (!done)
      pa_operation_cancel(anOperation);
    pa_operation_unref(anOperation);
    return done;
  }

private:
  // One round of the loop, waiting at most until the deadline.
  bool Iterate() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        FDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      FTimedOut = true;
      return false;
    }
    if (pa_mainloop_prepare(FLoop, static_cast<int>(left.count())) < 0)
      return false;
    if (pa_mainloop_poll(FLoop) < 0)
      return false;
    return pa_mainloop_dispatch(FLoop) >= 0;
  }

  std::chrono::steady_clock::time_point FDeadline;
  pa_mainloop *FLoop = nullptr;
  pa_context *FContext = nullptr;
  bool FReady = false;
  bool FTimedOut = false;
};

constexpr const char *kDefaultSink = "@DEFAULT_SINK@";

void NoteChannels(pa_context *, const pa_sink_info *anInfo, int anEnd, void *aChannels) {
  if (!anEnd && anInfo)
    *static_cast<std::uint8_t *>(aChannels) = anInfo->channel_map.channels;
}

void NoteSuccess(pa_context *, int aSuccess, void *aSucceeded) {
  *static_cast<bool *>(aSucceeded) = aSuccess != 0;
}

// The signals whose disposition a batch file gets back at its default: those
// the bridge ignores or handles, and the others a shell's job control uses.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP, SIGUSR1,
                                 SIGUSR2, SIGQUIT, SIGCHLD, SIGALRM};

// What the batch file's process reports back when it could not become the
// shell running the batch file: the step that failed and its errno.
struct TStartFailure {
  enum Step : int { kFork, kFolder, kShell } step;
  int error;
};

std::u16string ErrnoText(int anError) { return Utf8ToUtf16(std::strerror(anError)); }

class TPosixLocalSystem : public TLocalSystem {
public:
  std::u16string SetMasterVolume(int aPercent) override {
    return marquo::SetMasterVolume(aPercent);
  }

  bool FileExists(const std::u16string &aPath) override { return marquo::FileExists(aPath); }

  std::u16string StartHidden(const std::u16string &aPath, const std::u16string &aFolder) override {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made.
    const std::string path = Utf16ToUtf8(aPath);
    const std::string folder = Utf16ToUtf8(aFolder);
    // The shell reads the batch file; one it cannot read would fail where
    // nobody sees it.
    if (access(path.c_str(), R_OK) != 0)
      return ErrnoText(errno);
    // The batch's process reports a failed step through this pipe; its end
    // closes by itself when the shell starts, so an empty read means the
    // batch file is running.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
      return u"no process could be started: " + ErrnoText(errno);
    // Two forks: the middle process exits at once and is reaped here, so
    // the batch runs as an orphan that init reaps and no zombie is left
    // behind, without waiting for the batch itself.
    const pid_t middle = fork();
    if (middle < 0) {
      const int error = errno;
      close(report[0]);
      close(report[1]);
      return u"no process could be started: " + ErrnoText(error);
    }
    if (middle == 0)
      RunBatchProcess(path.c_str(), folder.c_str(), report[1]);
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    TStartFailure failure{};
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got != static_cast<ssize_t>(sizeof failure))
      return {};
    switch (failure.step) {
    case TStartFailure::kFork:
      return u"no process could be started: " + ErrnoText(failure.error);
    case TStartFailure::kFolder:
      return u"the folder " + aFolder + u" cannot be entered: " + ErrnoText(failure.error);
    case TStartFailure::kShell:
      break;
    }
    return u"/bin/sh cannot be started: " + ErrnoText(failure.error);
  }

private:
  // The middle process: forks the batch's process and exits. Only
  // async-signal-safe calls.
  [[noreturn]] static void RunBatchProcess(const char *aPath, const char *aFolder, int aReport) {
    const pid_t batch = fork();
    if (batch < 0) {
      Report(aReport, TStartFailure::kFork);
      _exit(1);
    }
    if (batch > 0)
      _exit(0);
    setsid();
    // The bridge ignores SIGPIPE and handles its stop signals; a batch
    // file must start as a shell would start it, with every signal at its
    // default and none blocked, or a writer into a pipe whose reader has
    // gone never ends. sigaction and sigprocmask are async-signal-safe.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (const int signal : kResetSignals)
      sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The batch's output, its errors too, is not the bridge's log.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    // The bridge's own descriptors (sockets, files) are none of the batch
    // file's business; only the report pipe stays, as descriptor 3, and
    // closes when the shell starts. The standard descriptors are always
    // open, so the pipe's end is never below 3.
    if (aReport != 3)
      dup2(aReport, 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    syscall(SYS_close_range, 4U, ~0U, 0U);
    if (chdir(aFolder) != 0) {
      Report(3, TStartFailure::kFolder);
      _exit(127);
    }
    execl("/bin/sh", "sh", aPath, static_cast<char *>(nullptr));
    Report(3, TStartFailure::kShell);
    _exit(127);
  }

  // Writes the failed step with the errno it left; async-signal-safe.
  static void Report(int aReport, TStartFailure::Step aStep) {
    const TStartFailure failure{aStep, errno};
    [[maybe_unused]] const ssize_t written = write(aReport, &failure, sizeof failure);
  }
};

} // namespace

std::u16string SetMasterVolume(int aPercent) {
  // Above the normal level the sound server would amplify; that is not
  // what a percentage of the volume means, so nothing changes.
  if (aPercent < 0 || aPercent > kMaxVolumePercent)
    return VolumeOutOfRangeText(aPercent);
  TSoundServer server;
  pa_context *context = server.Context();
  if (!context)
    return server.Failure();
  std::uint8_t channels = 0;
  if (!server.Wait(
          pa_context_get_sink_info_by_name(context, kDefaultSink, NoteChannels, &channels)) ||
      channels == 0) {
    if (server.NothingFound())
      return u"no playback device";
    return u"no playback device: " + server.Failure();
  }
  pa_cvolume volume;
  pa_cvolume_set(&volume, channels,
                 static_cast<pa_volume_t>(static_cast<std::uint64_t>(PA_VOLUME_NORM) *
                                          static_cast<std::uint64_t>(aPercent) / 100));
  bool succeeded = false;
  if (!server.Wait(pa_context_set_sink_volume_by_name(context, kDefaultSink, &volume, NoteSuccess,
                                                      &succeeded)) ||
      !succeeded)
    return u"the sound server refused the level: " + server.Failure();
  return {};
}

std::unique_ptr<TLocalSystem> CreateLocalSystem() { return std::make_unique<TPosixLocalSystem>(); }

} // namespace marquo

#include "bridge/local_system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/file_system.hpp"
#include "common/utf.hpp"

namespace marquo {
namespace {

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

std::unique_ptr<TLocalSystem> CreateLocalSystem() { return std::make_unique<TPosixLocalSystem>(); }

} // namespace marquo

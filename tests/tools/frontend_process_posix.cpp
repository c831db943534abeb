/*
 * Starts the frontend on POSIX with posix_spawn, asks it to end with signals and reaps it with
 * waitpid. TFrontendPlace points XDG_RUNTIME_DIR at its temporary folder for as long as it lives.
 * TProcess keeps the child's pid and caches the exit status once the child is reaped. Because of
 * that cache, Stop, Wait and the destructor can each ask again without waiting on a child that is
 * already gone.
 */
#include "tests/tools/frontend_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

extern char **environ;

namespace marquo {

namespace fs = std::filesystem;

std::chrono::seconds FrontendPatience() { return std::chrono::seconds(10); }

TFrontendPlace::TFrontendPlace() {
  if (const char *former = std::getenv("XDG_RUNTIME_DIR"))
    FFormerRuntime = former;
  // This must happen before any spawn, because the child inherits environ when it starts. The last
  // argument 1 overwrites an existing value, and the destructor restores or unsets it.
  setenv("XDG_RUNTIME_DIR", Folder().c_str(), 1);
}

TFrontendPlace::~TFrontendPlace() {
  if (FFormerRuntime)
    setenv("XDG_RUNTIME_DIR", FFormerRuntime->c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

struct TFrontendProcess::TProcess {
  pid_t pid = -1;
  std::optional<int> status;

  // Reaps the program if it has ended, within aLimit.
  std::optional<int> Reap(std::chrono::steady_clock::duration aLimit) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (!status) {
      int raw = 0;
      const pid_t reaped = waitpid(pid, &raw, WNOHANG);
      if (reaped == pid)
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      else if (reaped < 0 || std::chrono::steady_clock::now() > deadline)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }
};

TFrontendProcess::TFrontendProcess(fs::path anOutFile)
    : FOutFile(std::move(anOutFile)), FProcess(std::make_unique<TProcess>()) {
  std::string program = MARQUO_FRONTEND_PROGRAM;
  std::string option = "--out";
  std::string file = FOutFile.string();
  char *argv[] = {program.data(), option.data(), file.data(), nullptr};
  const int error = posix_spawn(&FProcess->pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program);
}

TFrontendProcess::~TFrontendProcess() {
  // A zero limit makes exactly one non-blocking check, so SIGKILL is sent only to a child that has
  // not yet been reaped.
  if (!FProcess->Reap(std::chrono::seconds(0))) {
    kill(FProcess->pid, SIGKILL);
    FProcess->Reap(FrontendPatience());
  }
}

std::optional<int> TFrontendProcess::Stop() {
  // Once the status is known, the pid is no longer signalled.
  if (!FProcess->status)
    kill(FProcess->pid, SIGTERM);
  return FProcess->Reap(FrontendPatience());
}

std::optional<int> TFrontendProcess::Wait() { return FProcess->Reap(FrontendPatience()); }

} // namespace marquo

/*
 * Starts the frontend on Windows with CreateProcessW and asks it to end by posting WM_CLOSE to its
 * control window. It reads the exit code by waiting on the process handle. TProcess holds the
 * process and thread handles and closes both when destroyed. The exit code stays readable as long
 * as the handle is open, so unlike on POSIX no status is cached.
 */
#include "tests/tools/frontend_process.hpp"

#include <windows.h>

#include <system_error>

#include "bridge/fmq_types.hpp"

namespace marquo {

namespace fs = std::filesystem;

// This is longer than on POSIX, because a first start under Wine can be slow.
std::chrono::seconds FrontendPatience() { return std::chrono::seconds(60); }

// The runtime folder is a POSIX matter; the folder alone is enough here.
TFrontendPlace::TFrontendPlace() = default;
TFrontendPlace::~TFrontendPlace() = default;

struct TFrontendProcess::TProcess {
  PROCESS_INFORMATION info{};
  ~TProcess() {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }

  std::optional<int> WaitForExit(DWORD aMilliseconds) const {
    DWORD code = 0;
    // A timeout or a failed wait gives none. A process that has already ended answers at once,
    // even with a limit of zero milliseconds.
    if (WaitForSingleObject(info.hProcess, aMilliseconds) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(info.hProcess, &code))
      return std::nullopt;
    return static_cast<int>(code);
  }
};

namespace {

DWORD PatienceMilliseconds() {
  return static_cast<DWORD>(std::chrono::milliseconds(FrontendPatience()).count());
}

// The build names the program by its path on the building machine; under
// Wine the drive Z: is that machine's root.
std::wstring ProgramPath() {
  std::wstring path = fs::path(MARQUO_FRONTEND_PROGRAM).wstring();
  for (wchar_t &c : path)
    if (c == L'/')
      c = L'\\';
  return path.starts_with(L"\\") ? L"Z:" + path : path;
}

struct TWindowSearch {
  DWORD processId;
  HWND found = nullptr;
};

BOOL CALLBACK FindControlWindowOf(HWND aWindow, LPARAM aSearch) {
  auto &search = *reinterpret_cast<TWindowSearch *>(aSearch);
  DWORD owner = 0;
  GetWindowThreadProcessId(aWindow, &owner);
  // GetWindowTextW copies at most 63 characters plus the terminator, so longer titles are cut
  // before the comparison.
  wchar_t title[64] = {};
  GetWindowTextW(aWindow, title, 64);
  if (owner == search.processId &&
      std::wstring_view(title) == reinterpret_cast<const wchar_t *>(kControlWindowTitle)) {
    search.found = aWindow;
    // Returning FALSE stops EnumWindows at the first matching window.
    return FALSE;
  }
  return TRUE;
}

} // namespace

TFrontendProcess::TFrontendProcess(fs::path anOutFile)
    : FOutFile(std::move(anOutFile)), FProcess(std::make_unique<TProcess>()) {
  const std::wstring program = ProgramPath();
  // Both paths are quoted so that blanks inside them keep each path a single argument.
  // CreateProcessW may write into the command line, which is why a mutable string is passed.
  std::wstring commandLine = L"\"" + program + L"\" --out \"" + FOutFile.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &FProcess->info))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateProcessW");
}

TFrontendProcess::~TFrontendProcess() {
  // The process is terminated, with exit code 1, only if it has not already ended.
  if (!FProcess->WaitForExit(0)) {
    TerminateProcess(FProcess->info.hProcess, 1);
    FProcess->WaitForExit(PatienceMilliseconds());
  }
}

std::optional<int> TFrontendProcess::Stop() {
  TWindowSearch search{FProcess->info.dwProcessId};
  EnumWindows(FindControlWindowOf, reinterpret_cast<LPARAM>(&search));
  // When no control window is found, because it was not created yet or is already gone, nothing is
  // posted and the wait alone decides the result.
  if (search.found)
    PostMessageW(search.found, WM_CLOSE, 0, 0);
  return FProcess->WaitForExit(PatienceMilliseconds());
}

std::optional<int> TFrontendProcess::Wait() {
  return FProcess->WaitForExit(PatienceMilliseconds());
}

} // namespace marquo

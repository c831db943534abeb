// window_check: a test helper that looks at the running MarquoGoogInt.exe
// from outside, as a user sees it, for the end-to-end test under Wine
// (bridge_e2e_win32_test.sh). One command per run:
//
//   window_check [--timeout SECONDS] no-window
//   window_check [--timeout SECONDS] wait-window
//   window_check [--timeout SECONDS] check-start [--edit TEXT]...
//   window_check [--timeout SECONDS] show PROGRAM
//   window_check [--timeout SECONDS] close
//   window_check [--timeout SECONDS] resume
//   window_check [--timeout SECONDS] log
//
// no-window    there is no top-level window captioned "MarquoGoogInt" now;
//              a stale one would answer for the program under test.
// wait-window  waits for that window and prints "window CLASS".
// check-start  the window is there and hidden, and its controls are: prints
//              "child CLASS VISIBLE TEXT" for every child, then checks the
//              design's buttons and labels and one single-line edit field
//              for each --edit TEXT.
// show         starts PROGRAM (a Windows path) as a second copy, which must
//              end by itself with status 0, and waits for the running
//              copy's window to be shown.
// close        sends WM_CLOSE, as the title bar's close box does, and waits
//              for the window to be gone.
// resume       sends WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC, as the
//              system does to every top-level window when it wakes up.
// log          prints "log LINE" for every line of the log box, as it holds
//              them: its lines end in CR LF, and a lone CR or LF inside a
//              line, which the box would not show as a break, is printed
//              as {CR} or {LF}, so that it cannot be taken for the escapes
//              the bridge writes.
//
// Exit status 0 on success; 1 with a "fail: ..." line giving the reason;
// 2 for a command line that does not fit. Every wait ends after --timeout
// seconds (default 20).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kCaption[] = L"MarquoGoogInt";
constexpr DWORD kPollMs = 100;
// How long a single message to the program's window may take before the
// program counts as hung.
constexpr UINT kMessageMs = 5000;

// The lines are UTF-8, one per result, flushed at once so that a caller
// that reads them after a timeout still sees how far the command came.
std::string Utf8(const std::wstring &aText) {
  if (aText.empty())
    return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

void Line(const std::wstring &aLine) {
  const std::string text = Utf8(aLine) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Fail(const std::wstring &aReason) {
  Line(L"fail: " + aReason);
  return 1;
}

// A control's text on one line: the log box holds CR LF between its lines.
std::wstring OneLine(const std::wstring &aText) {
  std::wstring line;
  for (const wchar_t c : aText) {
    if (c == L'\r')
      line += L"\\r";
    else if (c == L'\n')
      line += L"\\n";
    else
      line += c;
  }
  return line;
}

// A clock of milliseconds for the bounded waits.
class TDeadline {
public:
  explicit TDeadline(DWORD aMilliseconds) : FStart(GetTickCount64()), FLimit(aMilliseconds) {}
  bool Passed() const { return GetTickCount64() - FStart >= FLimit; }
  DWORD Left() const {
    const ULONGLONG used = GetTickCount64() - FStart;
    return used >= FLimit ? 0 : static_cast<DWORD>(FLimit - used);
  }

private:
  ULONGLONG FStart;
  ULONGLONG FLimit;
};

HWND MainWindow() { return FindWindowW(nullptr, kCaption); }

std::wstring ClassOf(HWND aWnd) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(aWnd, name, 256);
  return std::wstring(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The class without the version prefix that side-by-side common controls
// may give it ("6.0.0.0!Button"), compared as the system compares class
// names: without regard to case.
bool IsClass(const std::wstring &aClass, const wchar_t *anExpected) {
  const std::size_t bang = aClass.rfind(L'!');
  const std::wstring base = bang == std::wstring::npos ? aClass : aClass.substr(bang + 1);
  return CompareStringOrdinal(base.c_str(), static_cast<int>(base.size()), anExpected, -1, TRUE) ==
         CSTR_EQUAL;
}

// The text of a window of another process. GetWindowTextW does not ask a
// control of another process for its text, so the message is sent; with a
// limit, so that a hung program fails the check instead of stalling it.
bool TextOf(HWND aWnd, std::wstring &aText) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(aWnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kMessageMs, &length))
    return false;
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(aWnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, kMessageMs, &copied))
    return false;
  aText.assign(buffer.data(), copied < buffer.size() ? copied : buffer.size() - 1);
  return true;
}

// A child control as check-start sees it. Its visibility is its own
// WS_VISIBLE style: IsWindowVisible also looks at the parents, so every
// child of the hidden main window would count as hidden by it.
struct TChild {
  std::wstring className;
  bool visible;
  bool multiLine; // the log box, the one Edit of several lines
  std::wstring text;
};

BOOL CALLBACK CollectChild(HWND aWnd, LPARAM aList) {
  auto &list = *reinterpret_cast<std::vector<HWND> *>(aList);
  list.push_back(aWnd);
  return TRUE;
}

// wait-window and the commands after it: the window, found within the
// limit, or nullptr.
HWND WaitForMainWindow(const TDeadline &aDeadline) {
  for (;;) {
    if (const HWND wnd = MainWindow())
      return wnd;
    if (aDeadline.Passed())
      return nullptr;
    Sleep(kPollMs);
  }
}

int NoWindow() {
  if (const HWND wnd = MainWindow())
    return Fail(L"a window captioned MarquoGoogInt is there already, of class " + ClassOf(wnd));
  Line(L"no window");
  return 0;
}

int WaitWindow(DWORD aTimeoutMs) {
  const HWND wnd = WaitForMainWindow(TDeadline(aTimeoutMs));
  if (!wnd)
    return Fail(L"no window captioned MarquoGoogInt appeared");
  Line(L"window " + ClassOf(wnd));
  return 0;
}

struct TExpected {
  const wchar_t *className;
  std::wstring text;
  bool visible;
};

int CheckStart(DWORD aTimeoutMs, const std::vector<std::wstring> &anEdits) {
  const HWND wnd = WaitForMainWindow(TDeadline(aTimeoutMs));
  if (!wnd)
    return Fail(L"no window captioned MarquoGoogInt");
  Line(L"window " + ClassOf(wnd));
  // At start only the notification-area icon is seen.
  const bool shown = IsWindowVisible(wnd) != FALSE;
  Line(std::wstring(L"visible ") + (shown ? L"1" : L"0"));

  std::vector<HWND> handles;
  EnumChildWindows(wnd, CollectChild, reinterpret_cast<LPARAM>(&handles));
  std::vector<TChild> children;
  for (const HWND child : handles) {
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    const std::wstring className = ClassOf(child);
    const bool multiLine = IsClass(className, L"Edit") && (style & ES_MULTILINE) != 0;
    TChild entry{className, (style & WS_VISIBLE) != 0, multiLine, {}};
    if (!TextOf(child, entry.text))
      return Fail(L"the window did not answer WM_GETTEXT within the limit");
    Line(L"child " + entry.className + L" " + (entry.visible ? L"1" : L"0") + L" " +
         OneLine(entry.text));
    children.push_back(std::move(entry));
  }

  std::vector<std::wstring> problems;
  if (shown)
    problems.push_back(L"the window is visible at start");

  std::vector<TExpected> expected = {
      {L"Button", L"OK", true},
      {L"Button", L"Save Settings", true},
      // Connect is in the design but hidden: the program connects by itself.
      {L"Button", L"Connect", false},
  };
  for (const wchar_t *label :
       {L"MQTT host", L"Username", L"Password", L"Port", L"Subscribe", L"Find Game", L"Find List",
        L"Volume", L"Function", L"Run Batch", L"Phrases Matching"})
    expected.push_back({L"Static", label, true});
  for (const std::wstring &edit : anEdits)
    expected.push_back({L"Edit", edit, true});

  // The log box starts with the design's two lines.
  const std::wstring logStart = L"Flinto Marquo google home/mini bridge.\r\nLog:";
  int logs = 0;
  for (const TChild &child : children)
    if (child.multiLine && child.text.compare(0, logStart.size(), logStart) == 0 && child.visible)
      ++logs;
  if (logs != 1)
    problems.push_back(L"no single visible log box that starts with the design's lines");

  for (const TExpected &want : expected) {
    int found = 0;
    bool visible = false;
    for (const TChild &child : children) {
      // The log is a multi-line edit; the settings are single-line ones.
      if (IsClass(child.className, want.className) && !child.multiLine && child.text == want.text) {
        ++found;
        visible = child.visible;
      }
    }
    const std::wstring name = std::wstring(want.className) + L" \"" + want.text + L"\"";
    if (found != 1)
      problems.push_back(name + L" found " + std::to_wstring(found) + L" times, not once");
    else if (visible != want.visible)
      problems.push_back(name + (want.visible ? L" is hidden" : L" is not hidden"));
  }
  for (const std::wstring &problem : problems)
    Line(L"problem: " + problem);
  if (!problems.empty())
    return Fail(std::to_wstring(problems.size()) + L" problem(s) with the window at start");
  Line(L"start ok");
  return 0;
}

int Show(DWORD aTimeoutMs, const std::wstring &aProgram) {
  const TDeadline deadline(aTimeoutMs);
  const HWND wnd = WaitForMainWindow(deadline);
  if (!wnd)
    return Fail(L"no window captioned MarquoGoogInt");
  std::wstring commandLine = L"\"" + aProgram + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(aProgram.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return Fail(L"cannot start " + aProgram + L": error " + std::to_wstring(GetLastError()));
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, deadline.Left());
  DWORD status = 0;
  const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &status);
  if (!ended)
    TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  // A second copy that stayed would be a second bridge on the same topic.
  if (!ended)
    return Fail(L"the second copy did not end by itself");
  Line(L"second copy exited " + std::to_wstring(status));
  if (status != 0)
    return Fail(L"the second copy exited with " + std::to_wstring(status));
  for (;;) {
    if (!IsWindow(wnd))
      return Fail(L"the window went away");
    if (IsWindowVisible(wnd) && !IsIconic(wnd))
      break;
    if (deadline.Passed())
      return Fail(L"the window was not shown");
    Sleep(kPollMs);
  }
  Line(L"shown");
  // Which window has the foreground depends on the desktop's window manager
  // (there may be none under Xvfb), so it is told, not checked.
  Line(std::wstring(L"foreground ") + (GetForegroundWindow() == wnd ? L"1" : L"0"));
  return 0;
}

int Close(DWORD aTimeoutMs) {
  const TDeadline deadline(aTimeoutMs);
  const HWND wnd = WaitForMainWindow(deadline);
  if (!wnd)
    return Fail(L"no window captioned MarquoGoogInt");
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(wnd, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, kMessageMs, &result))
    return Fail(L"the window did not answer WM_CLOSE within the limit");
  Line(L"close sent");
  while (IsWindow(wnd)) {
    if (deadline.Passed())
      return Fail(L"the window was still there");
    Sleep(kPollMs);
  }
  Line(L"closed");
  return 0;
}

int Resume(DWORD aTimeoutMs) {
  const TDeadline deadline(aTimeoutMs);
  const HWND wnd = WaitForMainWindow(deadline);
  if (!wnd)
    return Fail(L"no window captioned MarquoGoogInt");
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(wnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_ABORTIFHUNG,
                           kMessageMs, &result))
    return Fail(L"the window did not answer WM_POWERBROADCAST within the limit");
  Line(L"resume sent");
  return 0;
}

int Log(DWORD aTimeoutMs) {
  const HWND wnd = WaitForMainWindow(TDeadline(aTimeoutMs));
  if (!wnd)
    return Fail(L"no window captioned MarquoGoogInt");
  std::vector<HWND> handles;
  EnumChildWindows(wnd, CollectChild, reinterpret_cast<LPARAM>(&handles));
  for (const HWND child : handles) {
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    if (!IsClass(ClassOf(child), L"Edit") || (style & ES_MULTILINE) == 0)
      continue;
    std::wstring text;
    if (!TextOf(child, text))
      return Fail(L"the window did not answer WM_GETTEXT within the limit");
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find(L"\r\n", start);
      std::wstring line;
      for (const wchar_t c : text.substr(start, end - start))
        line += c == L'\r' ? L"{CR}" : c == L'\n' ? L"{LF}" : std::wstring(1, c);
      Line(L"log " + line);
      if (end == std::wstring::npos)
        break;
      start = end + 2;
    }
    return 0;
  }
  return Fail(L"the window has no log box");
}

int Usage() {
  Line(L"usage: window_check [--timeout SECONDS] no-window | wait-window |");
  Line(L"       check-start [--edit TEXT]... | show PROGRAM | close | resume | log");
  return 2;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  DWORD timeoutMs = 20000;
  std::size_t next = 0;
  if (args.size() >= 2 && args[0] == L"--timeout") {
    wchar_t *end = nullptr;
    const unsigned long seconds = std::wcstoul(args[1].c_str(), &end, 10);
    if (end == args[1].c_str() || *end != L'\0' || seconds == 0 || seconds > 3600)
      return Usage();
    timeoutMs = static_cast<DWORD>(seconds * 1000);
    next = 2;
  }
  if (next >= args.size())
    return Usage();
  const std::wstring command = args[next++];
  const std::vector<std::wstring> rest(args.begin() + static_cast<std::ptrdiff_t>(next),
                                       args.end());
  if (command == L"no-window" && rest.empty())
    return NoWindow();
  if (command == L"wait-window" && rest.empty())
    return WaitWindow(timeoutMs);
  if (command == L"check-start") {
    std::vector<std::wstring> edits;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (rest[i] != L"--edit" || i + 1 >= rest.size())
        return Usage();
      edits.push_back(rest[i + 1]);
    }
    return CheckStart(timeoutMs, edits);
  }
  if (command == L"show" && rest.size() == 1)
    return Show(timeoutMs, rest[0]);
  if (command == L"close" && rest.empty())
    return Close(timeoutMs);
  if (command == L"resume" && rest.empty())
    return Resume(timeoutMs);
  if (command == L"log" && rest.empty())
    return Log(timeoutMs);
  return Usage();
}

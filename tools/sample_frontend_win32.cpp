// The Windows marquo-frontend: a hidden top-level window titled like the
// frontend's control window, found by the bridge through its title, that
// prints a line per control message until Ctrl+C or WM_CLOSE. It is a
// console program, so that it has a standard output to print to; the lines
// are UTF-8 with bare line feeds, as on POSIX.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <exception>
#include <string>
#include <vector>

#include "bridge/fmq_types.hpp"
#include "common/utf.hpp"
#include "tools/probe_stop.hpp"
#include "tools/sample_frontend.hpp"

namespace {

using namespace marquo;

constexpr wchar_t kWindowClass[] = L"TFMQControlForm";
// The timer that looks for Ctrl+C: the console's handler runs on a thread
// of its own and only sets a flag, which the window's thread reads.
constexpr UINT_PTR kStopCheckTimer = 1;
constexpr UINT kStopCheckMilliseconds = 100;
// Global atoms that name a string lie in this range; a smaller value is an
// integer atom, and a larger lParam no atom at all, which another program
// may post as easily as the bridge posts a real one.
constexpr LPARAM kFirstStringAtom = 0xC000;
constexpr LPARAM kLastStringAtom = 0xFFFF;

const wchar_t *Title() { return reinterpret_cast<const wchar_t *>(kControlWindowTitle); }

std::string SearchLine(LPARAM anAtom) {
  if (anAtom < kFirstStringAtom || anAtom > kLastStringAtom)
    return OtherLine(FMQ_REQUEST_SEARCH, std::to_string(anAtom));
  const ATOM atom = static_cast<ATOM>(anAtom);
  // An atom's name has at most 255 characters.
  wchar_t name[256] = {};
  const UINT length = GlobalGetAtomNameW(atom, name, 256);
  if (length == 0)
    return OtherLine(FMQ_REQUEST_SEARCH, std::to_string(anAtom));
  // The receiver owns the atom: the bridge added it and never deletes it.
  GlobalDeleteAtom(atom);
  return FindLine(
      Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t *>(name), length)));
}

std::string ControlLine(WPARAM aWParam, LPARAM aLParam) {
  if (aWParam == FMQ_REQUEST_SEARCH)
    return SearchLine(aLParam);
  if (aWParam == FMQ_REQUEST_FUNCTION)
    return FunctionLine(static_cast<std::int64_t>(aLParam));
  return OtherLine(aWParam, std::to_string(aLParam));
}

LRESULT CALLBACK WindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  // No exception may unwind into the system's code that called this.
  try {
    if (aMessage == WM_NCCREATE) {
      const auto *create = reinterpret_cast<const CREATESTRUCTW *>(aLParam);
      SetWindowLongPtrW(aWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *output = reinterpret_cast<TFrontendOutput *>(GetWindowLongPtrW(aWindow, GWLP_USERDATA));
    switch (aMessage) {
    case WM_FMQCONTROL:
      if (output)
        output->Line(ControlLine(aWParam, aLParam));
      return 0;
    case WM_TIMER:
      if (aWParam == kStopCheckTimer && StopSignalled())
        DestroyWindow(aWindow);
      return 0;
    case WM_CLOSE:
      DestroyWindow(aWindow);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
    }
  } catch (const std::exception &e) {
    FrontendFailure(e.what());
  }
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

int Run(const TFrontendOptions &anOptions) {
  TFrontendOutput output;
  if (!output.Open(anOptions.outFile))
    return FrontendFailure("cannot open " + Utf16ToUtf8(*anOptions.outFile));
  // The bridge posts to the first window it finds with the title; with two
  // of them, which one gets the requests would be chance.
  if (FindWindowW(nullptr, Title()))
    return FrontendFailure("another window titled FMQControlForm is already there");

  CatchStopSignals();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassW(&windowClass))
    return FrontendFailure("cannot register the window class");
  // A top-level window, never shown: FindWindowW does not see message-only
  // windows.
  const HWND window = CreateWindowExW(0, kWindowClass, Title(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                      nullptr, nullptr, instance, &output);
  if (!window)
    return FrontendFailure("cannot create the window");
  SetTimer(window, kStopCheckTimer, kStopCheckMilliseconds, nullptr);

  output.Line("listening");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(reinterpret_cast<const char16_t *>(argv[i]));
  return FrontendMain(args, Run);
}

// The Windows view of the main window: a real top-level window with the
// design's controls, the notification-area icon with its "show" and "close"
// menu, and the error message box. Resuming from sleep and a change of the
// network addresses make the client check its connection.
//
// The window starts hidden; only the icon is seen until the user asks for
// the window. Every control is a standard window (STATIC, EDIT, BUTTON)
// placed at its design bounds scaled from 96 dpi to the monitor's dpi, and
// its text lives in that window: the control's peer reads and writes it
// there, so what the settings load and save is what the user sees.
//
// Every window procedure and callback here catches whatever the handlers
// throw and shows it in the error box; no exception unwinds through the
// system's frames.
#include "bridge/main_window_view.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bridge/address_watch_win32.hpp"
#include "common/file_system.hpp"
#include "common/utf.hpp"

namespace marquo {

// The registered message a second start posts to the running copy's window
// (defined with the one-copy rule in single_instance_win32.cpp, which sends
// it).
UINT ShowRunningCopyMessage();

namespace {

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

constexpr wchar_t kWindowClass[] = L"TMarquoGoogInt";
// The icon resource of the executable (MarquoGoogInt.rc).
constexpr int kIconResource = 1;
// The notification-area icon's callback message and its number.
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
// When the notification area does not take the icon (the shell is still
// starting), adding it is tried again at this interval until it succeeds.
constexpr UINT_PTR kTrayRetryTimer = 1;
constexpr UINT kTrayRetryMs = 5000;
// Control identifiers start above the dialog codes (IDOK, IDCANCEL, ...)
// that IsDialogMessageW sends for Enter and Escape, so those are never
// taken for a button.
constexpr int kFirstControlId = 100;
constexpr int kDesignDpi = 96;

// The activity log keeps its most recent text, about kLogBoundUnits UTF-16
// units. Under Wine the text box costs more for every line the longer its
// text is, and a long line costs seconds to lay out, so a log of months, or
// one publisher sending large payloads, would stall the one thread that also
// answers the broker. Once a line would take the text past kLogBoundUnits,
// whole lines are cut from the top in one step, back to kLogTrimmedUnits,
// so the cut happens once every some 64 KiB of log and each line costs the
// same however long the program has run.
constexpr std::size_t kLogBoundUnits = 256 * 1024;
constexpr std::size_t kLogTrimmedUnits = 192 * 1024;
// The line that stands where older lines were cut away.
constexpr char16_t kLogDroppedLine[] = u"(older lines were dropped to keep the log short)";
// A longer line is shown as its start and a note of how much was left out.
// Under Wine the box lays a line out in a time that grows faster than its
// length (some 20 ms for 2 KiB, seconds for 60 KB), nobody reads kilobytes
// of one line in the box, and the newest line must always fit whole in what
// is kept.
constexpr std::size_t kLogLineUnits = 2048;
// The text the box starts with (the program's name and "Log:") stays at
// the top when older lines are cut, as the box's heading, when it is no
// longer than this; a longer one is cut like any other lines.
constexpr std::size_t kLogHeadUnits = 1024;
// Tahoma 8 pt.
constexpr wchar_t kFontFace[] = L"Tahoma";
constexpr int kFontPoints = 8;

constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

const wchar_t *Wide(const std::u16string &aText) {
  return reinterpret_cast<const wchar_t *>(aText.c_str());
}

std::u16string WindowText(HWND aWnd) {
  const int length = GetWindowTextLengthW(aWnd);
  if (length <= 0)
    return {};
  std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
  const int copied = GetWindowTextW(aWnd, reinterpret_cast<wchar_t *>(text.data()), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

// Functions of user32 that newer Windows versions have, looked up when the
// program runs, so that the same executable starts where they are missing.
template <class TFunction> TFunction UserFunction(const char *aName) {
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const FARPROC address = user32 ? GetProcAddress(user32, aName) : nullptr;
  // Through the generic function type, which may be cast to any other.
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(address));
}

using GetDpiForWindowFunction = UINT(WINAPI *)(HWND);
using GetDpiForSystemFunction = UINT(WINAPI *)();
using AdjustWindowRectExForDpiFunction = BOOL(WINAPI *)(LPRECT, DWORD, BOOL, DWORD, UINT);

// The dpi the window is shown at: its monitor's (Windows 10 1607 and later),
// else the system's.
UINT WindowDpi(HWND aWnd) {
  static const auto forWindow = UserFunction<GetDpiForWindowFunction>("GetDpiForWindow");
  static const auto forSystem = UserFunction<GetDpiForSystemFunction>("GetDpiForSystem");
  if (forWindow != nullptr) {
    const UINT dpi = forWindow(aWnd);
    if (dpi != 0)
      return dpi;
  }
  if (forSystem != nullptr) {
    const UINT dpi = forSystem();
    if (dpi != 0)
      return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen)
    ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

int Scale(int aValue, UINT aDpi) { return MulDiv(aValue, static_cast<int>(aDpi), kDesignDpi); }

struct TFontDeleter {
  void operator()(HFONT aFont) const { DeleteObject(aFont); }
};
using TFont = std::unique_ptr<std::remove_pointer_t<HFONT>, TFontDeleter>;

struct TMenuDeleter {
  void operator()(HMENU aMenu) const { DestroyMenu(aMenu); }
};
using TMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, TMenuDeleter>;

// The main window goes with the view. Its procedure is cut off from the
// view first, so the messages of its destruction reach no handler of an
// object that is being torn down.
struct TMainWindowDeleter {
  void operator()(HWND aWnd) const {
    SetWindowLongPtrW(aWnd, GWLP_USERDATA, 0);
    DestroyWindow(aWnd);
  }
};
using TMainWindowHandle = std::unique_ptr<std::remove_pointer_t<HWND>, TMainWindowDeleter>;

TFont CreateDesignFont(UINT aDpi) {
  // The height in pixels of an 8 pt font at the window's dpi (-11 at 96).
  const HFONT font =
      CreateFontW(-MulDiv(kFontPoints, static_cast<int>(aDpi), 72), 0, 0, 0, FW_NORMAL, FALSE,
                  FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kFontFace);
  if (font == nullptr)
    throw std::runtime_error("CreateFontW failed for the main window's font");
  return TFont(font);
}

// The size of aText in aFont, which is how big a label is drawn.
SIZE TextExtent(HWND aWnd, HFONT aFont, const std::u16string &aText) {
  SIZE size{0, 0};
  const HDC dc = GetDC(aWnd);
  if (dc == nullptr)
    return size;
  const HGDIOBJ previous = SelectObject(dc, aFont);
  GetTextExtentPoint32W(dc, Wide(aText), static_cast<int>(aText.size()), &size);
  SelectObject(dc, previous);
  ReleaseDC(aWnd, dc);
  return size;
}

// The text of a control, kept in its window. When the view lets go of the
// window, the last text is kept here, so the control never reads from a
// window that is gone and still has what the user saw.
class TWindowText {
public:
  explicit TWindowText(HWND aWnd) : FWnd(aWnd) {}

  std::u16string Get() const { return FWnd ? WindowText(FWnd) : FKept; }
  void Set(const std::u16string &aText) {
    if (FWnd)
      SetWindowTextW(FWnd, Wide(aText));
    else
      FKept = aText;
  }
  void Release() {
    if (FWnd) {
      FKept = WindowText(FWnd);
      FWnd = nullptr;
    }
  }
  HWND Window() const { return FWnd; }

  std::size_t Length() const {
    return FWnd ? static_cast<std::size_t>(GetWindowTextLengthW(FWnd)) : FKept.size();
  }
  // Puts aText in place of the units from aFrom to aTo. In the window this
  // is a selection and its replacement, so the box changes only that part
  // instead of taking a whole new text; the caret ends after aText.
  void Replace(std::size_t aFrom, std::size_t aTo, const std::u16string &aText) {
    if (FWnd) {
      SendMessageW(FWnd, EM_SETSEL, static_cast<WPARAM>(aFrom), static_cast<LPARAM>(aTo));
      SendMessageW(FWnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Wide(aText)));
    } else {
      FKept.replace(aFrom, aTo - aFrom, aText);
    }
  }

private:
  HWND FWnd;
  std::u16string FKept;
};

// What the view needs of each peer it made: to let go of its window.
class TReleasable {
public:
  virtual void ReleaseWindow() = 0;

protected:
  ~TReleasable() = default;
};

class TWindowPeer final : public TControlPeer, public TReleasable {
public:
  explicit TWindowPeer(HWND aWnd) : FText(aWnd) {}
  std::u16string GetText() override { return FText.Get(); }
  void SetText(const std::u16string &aText) override { FText.Set(aText); }
  void ReleaseWindow() override { FText.Release(); }

private:
  TWindowText FText;
};

// The activity log's text box. A line is added at the end, without the
// whole text being read and written back, and the oldest lines are cut from
// the top in large steps, so the log costs the same per line however long
// it has run (see kLogBoundUnits).
class TLogPeer final : public TMemoPeer, public TReleasable {
public:
  explicit TLogPeer(HWND aWnd) : FText(aWnd) {}
  std::u16string GetText() override { return FText.Get(); }
  void SetText(const std::u16string &aText) override {
    FText.Set(aText);
    FHead = aText.size() <= kLogHeadUnits ? aText.size() : 0;
    if (aText.size() > kLogBoundUnits)
      DropOldLines(0);
  }
  void ReleaseWindow() override { FText.Release(); }

  void AppendLine(const std::u16string &aLine) override {
    std::u16string added = FText.Length() > 0 ? u"\r\n" : u"";
    added += ShownLine(aLine);
    if (FText.Length() + added.size() > kLogBoundUnits)
      DropOldLines(added.size());
    const std::size_t length = FText.Length();
    FText.Replace(length, length, added);
    if (const HWND wnd = FText.Window())
      SendMessageW(wnd, EM_SCROLLCARET, 0, 0);
  }

private:
  // A line too long to show whole: its start, cut between characters, and
  // how many units were left out.
  static std::u16string ShownLine(const std::u16string &aLine) {
    if (aLine.size() <= kLogLineUnits)
      return aLine;
    std::size_t kept = kLogLineUnits - 64;
    if (aLine[kept - 1] >= 0xD800 && aLine[kept - 1] <= 0xDBFF)
      --kept;
    return aLine.substr(0, kept) + u" ... (" + Utf8ToUtf16(std::to_string(aLine.size() - kept)) +
           u" more characters not shown)";
  }

  // Cuts whole lines from the top, below the head, so that aComing more
  // units fit within kLogTrimmedUnits, and puts the one line saying so in
  // their place. The text is read once for the cut, which comes only once
  // every some 64 KiB of log.
  void DropOldLines(std::size_t aComing) {
    const std::u16string text = FText.Get();
    const std::u16string_view dropped = kLogDroppedLine;
    // The first line below the head. An earlier cut's line is there: it is
    // cut again with the lines below it and put back once.
    const std::size_t from = FHead == 0 ? 0 : std::min(FHead + 2, text.size());
    const std::size_t room = kLogTrimmedUnits - std::min(kLogTrimmedUnits, from + dropped.size());
    const std::size_t kept = room > aComing ? room - aComing : 0;
    const std::size_t target = text.size() > kept ? text.size() - kept : 0;
    if (target <= from)
      return;
    // The cut ends at the line break before the first line that starts at
    // or after target, and that break stays; without one every line goes.
    const std::size_t lineBreak = text.find(u"\r\n", target);
    FText.Replace(from, lineBreak == std::u16string::npos ? text.size() : lineBreak,
                  std::u16string(dropped));
  }

  TWindowText FText;
  std::size_t FHead = 0;
};

// The peers the view gave out; the controls own them. When the view goes,
// each keeps its last text and forgets its window.
class TPeerList {
public:
  TPeerList() = default;
  TPeerList(const TPeerList &) = delete;
  TPeerList &operator=(const TPeerList &) = delete;
  ~TPeerList() {
    for (TReleasable *peer : FPeers)
      peer->ReleaseWindow();
  }
  void Add(TReleasable &aPeer) { FPeers.push_back(&aPeer); }

private:
  std::vector<TReleasable *> FPeers;
};

// The icon in the notification area, removed when the view goes.
class TTrayRegistration {
public:
  TTrayRegistration() = default;
  TTrayRegistration(const TTrayRegistration &) = delete;
  TTrayRegistration &operator=(const TTrayRegistration &) = delete;
  ~TTrayRegistration() { Remove(); }

  // Adds the icon for aWnd, or updates it when the shell has it already
  // (an add that timed out may still have been carried out). False when the
  // shell did not take it.
  bool Add(HWND aWnd, HICON anIcon, const std::u16string &aTip) {
    NOTIFYICONDATAW data = Data(aWnd);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallback;
    data.hIcon = anIcon;
    const std::size_t length = std::min(aTip.size(), std::size(data.szTip) - 1);
    std::copy_n(aTip.begin(), length, data.szTip);
    data.szTip[length] = L'\0';
    FAdded = Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data);
    if (FAdded)
      FWnd = aWnd;
    return FAdded;
  }
  // The shell was started again and knows no icon.
  void Forget() { FAdded = false; }
  void Remove() {
    if (FAdded) {
      NOTIFYICONDATAW data = Data(FWnd);
      Shell_NotifyIconW(NIM_DELETE, &data);
      FAdded = false;
    }
  }

private:
  static NOTIFYICONDATAW Data(HWND aWnd) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = aWnd;
    data.uID = kTrayIconId;
    return data;
  }

  HWND FWnd = nullptr;
  bool FAdded = false;
};

LRESULT CALLBACK MainWindowProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam);

HICON LoadProgramIcon(int aMetricX, int aMetricY) {
  // Shared icons are the system's to free. A program built without our
  // resource (a test) shows the standard application icon instead.
  const HANDLE icon =
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                 GetSystemMetrics(aMetricX), GetSystemMetrics(aMetricY), LR_SHARED);
  return icon ? static_cast<HICON>(icon) : LoadIconW(nullptr, IDI_APPLICATION);
}

void RegisterMainWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadProgramIcon(SM_CXICON, SM_CYICON);
    wc.hIconSm = LoadProgramIcon(SM_CXSMICON, SM_CYSMICON);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered)
    throw std::runtime_error("RegisterClassExW failed for the main window's class");
}

class TWin32View final : public TPlatformMainWindowView {
public:
  TWin32View(TMarquoGoogInt &aWindow, EventLoop &aLoop);

  void ShowNormal() override {
    const HWND wnd = FMainWindow.get();
    // Shown first, since a window that never was shown is restored to
    // nothing; then restored from the taskbar if it was minimized.
    ShowWindow(wnd, SW_SHOW);
    ShowWindow(wnd, SW_RESTORE);
    SetForegroundWindow(wnd);
  }
  void Minimize() override { ShowWindow(FMainWindow.get(), SW_MINIMIZE); }
  void Terminate() override { FLoop.Quit(); }

  void RunMessageLoop() override {
    MSG msg;
    for (;;) {
      const BOOL result = GetMessageW(&msg, nullptr, 0, 0);
      if (result == 0)
        return;
      if (result == -1)
        throw std::runtime_error("GetMessageW failed");
      // Tab and Shift+Tab move between the controls as in a dialog box. The
      // loop's own message-only windows are ordinary windows of this thread
      // and are served by the same dispatch.
      if (FMainWindow && IsDialogMessageW(FMainWindow.get(), &msg))
        continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void ShowError(const std::u16string &aMessage) override {
    // The box is owned by the main window, which is disabled while it is up,
    // so no click of the window's can start more work meanwhile; the loop's
    // timers and sockets go on in the box's own message loop. An error they
    // raise meanwhile would open a box inside the box, and errors that keep
    // coming while nobody is at the cabinet would nest boxes until the
    // stack ran out; so one box is shown at a time, and an error that comes
    // while it is up goes to the activity log.
    if (FShowingError) {
      FWindow.AppendStampedLog(aMessage);
      return;
    }
    FShowingError = true;
    const std::u16string title = ApplicationTitle(ExecutablePath());
    MessageBoxW(FMainWindow.get(), Wide(aMessage), Wide(title), MB_ICONERROR | MB_OK);
    FShowingError = false;
  }

  std::uintptr_t Handle() const override {
    return reinterpret_cast<std::uintptr_t>(FMainWindow.get());
  }

  // The window procedure's work, with every exception shown in the box.
  LRESULT Dispatch(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam) noexcept {
    try {
      return HandleMessage(aWnd, aMsg, aWParam, aLParam);
    } catch (...) {
      ReportCurrentException();
      return 0;
    }
  }

private:
  struct TWidget {
    TControl *control;
    HWND wnd;
  };

  void ReportCurrentException() noexcept {
    try {
      ShowError(ErrorBoxText(DescribeError(std::current_exception())));
    } catch (...) {
      // Nothing is left to tell the user with; the program goes on.
    }
  }

  LRESULT HandleMessage(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam);
  void CreateControls();
  void ApplyDpi(UINT aDpi);
  void SizeForClient();
  void AddTrayIcon();
  void OnTrayEvent(UINT anEvent);
  void ShowTrayMenu();
  void MoveFocus(bool aBackwards);
  TButton *ButtonOf(HWND aWnd) const;

  TMarquoGoogInt &FWindow;
  EventLoop &FLoop;
  const UINT FTaskbarCreated;
  const UINT FShowRunningCopy;
  HICON FTrayIcon = nullptr;
  UINT FDpi = kDesignDpi;
  // Declared before the window, so the font outlives the controls that
  // draw with it.
  TFont FFont;
  TMainWindowHandle FMainWindow;
  std::vector<TWidget> FWidgets; // in creation order, which is tab order
  HWND FLog = nullptr;
  HWND FSavedFocus = nullptr;
  bool FShowingError = false;
  // Declared after the window: the peers let go of their windows, and the
  // icon leaves the notification area, while the windows still exist.
  TPeerList FPeers;
  TTrayRegistration FTray;
  // Declared last, so no notice arrives once the window is being taken down.
  std::unique_ptr<TAddressChangeWatch> FAddressWatch;
};

TWin32View::TWin32View(TMarquoGoogInt &aWindow, EventLoop &aLoop)
    : FWindow(aWindow), FLoop(aLoop), FTaskbarCreated(RegisterWindowMessageW(L"TaskbarCreated")),
      FShowRunningCopy(ShowRunningCopyMessage()),
      FTrayIcon(LoadProgramIcon(SM_CXSMICON, SM_CYSMICON)) {
  RegisterMainWindowClass();
  // Created without WS_VISIBLE, at the system's place for a new window; the
  // size follows once the window's dpi is known.
  const HWND wnd =
      CreateWindowExW(kWindowExStyle, kWindowClass, Wide(std::u16string(kMainWindowCaption)),
                      kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (wnd == nullptr)
    throw std::runtime_error("CreateWindowExW failed for the main window");
  FMainWindow.reset(wnd);
  CreateControls();
  ApplyDpi(WindowDpi(wnd));
  SizeForClient();
  AddTrayIcon();
  FAddressWatch = std::make_unique<TAddressChangeWatch>(reinterpret_cast<std::uintptr_t>(wnd),
                                                        kAddressChangeMessage);
}

void TWin32View::CreateControls() {
  std::vector<TControl *> controls;
  for (const auto &component : FWindow.Components())
    if (auto *control = dynamic_cast<TControl *>(component.get()))
      controls.push_back(control);
  // Tab moves through the controls in their z-order, which is the order of
  // creation; so they are created in tab order. The labels, which are no
  // tab stops (-1), come first and keep their design order.
  std::stable_sort(controls.begin(), controls.end(),
                   [](const TControl *a, const TControl *b) { return a->TabOrder < b->TabOrder; });

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  int id = kFirstControlId;
  for (TControl *control : controls) {
    const wchar_t *className = nullptr;
    DWORD style = WS_CHILD | (control->Visible ? WS_VISIBLE : 0);
    DWORD exStyle = 0;
    if (dynamic_cast<TLabel *>(control)) {
      className = L"STATIC";
      style |= SS_LEFT | SS_NOPREFIX;
    } else if (dynamic_cast<TMemo *>(control)) {
      // Read-only: the log is the program's record, only ever appended to.
      className = L"EDIT";
      style |= WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
      exStyle = WS_EX_CLIENTEDGE;
    } else if (dynamic_cast<TEdit *>(control)) {
      // The password is shown as typed, as the design has it.
      className = L"EDIT";
      style |= WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
      exStyle = WS_EX_CLIENTEDGE;
    } else if (dynamic_cast<TButton *>(control)) {
      className = L"BUTTON";
      style |= WS_TABSTOP | BS_PUSHBUTTON;
    } else {
      throw std::logic_error("The main window has a control the Windows view cannot show");
    }
    const HWND wnd =
        CreateWindowExW(exStyle, className, L"", style, 0, 0, 0, 0, FMainWindow.get(),
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), instance, nullptr);
    if (wnd == nullptr)
      throw std::runtime_error("CreateWindowExW failed for a control of the main window");
    FWidgets.push_back({control, wnd});
    if (auto *memo = dynamic_cast<TMemo *>(control)) {
      // A limit of 0 is the largest the box allows, far past the default of
      // about 32767 characters: the peer keeps the log to its own bound and
      // cuts whole lines, where the box's limit would cut the newest line.
      SendMessageW(wnd, EM_SETLIMITTEXT, 0, 0);
      auto peer = std::make_unique<TLogPeer>(wnd);
      FPeers.Add(*peer);
      memo->SetMemoPeer(std::move(peer));
      FLog = wnd;
    } else {
      auto peer = std::make_unique<TWindowPeer>(wnd);
      FPeers.Add(*peer);
      control->SetPeer(std::move(peer));
    }
  }
}

void TWin32View::ApplyDpi(UINT aDpi) {
  TFont font = CreateDesignFont(aDpi);
  for (const TWidget &widget : FWidgets) {
    const TBounds &bounds = widget.control->Bounds;
    int width = Scale(bounds.Width, aDpi);
    int height = Scale(bounds.Height, aDpi);
    // A label without a size is as big as its text in the window's font.
    if (bounds.Width == 0 || bounds.Height == 0) {
      const SIZE extent = TextExtent(widget.wnd, font.get(), widget.control->Text());
      width = bounds.Width == 0 ? extent.cx : width;
      height = bounds.Height == 0 ? extent.cy : height;
    }
    SendMessageW(widget.wnd, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
    SetWindowPos(widget.wnd, nullptr, Scale(bounds.Left, aDpi), Scale(bounds.Top, aDpi), width,
                 height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The old font goes only now that no control draws with it.
  FFont = std::move(font);
  FDpi = aDpi;
  InvalidateRect(FMainWindow.get(), nullptr, TRUE);
}

void TWin32View::SizeForClient() {
  static const auto adjustForDpi =
      UserFunction<AdjustWindowRectExForDpiFunction>("AdjustWindowRectExForDpi");
  RECT rect{0, 0, Scale(TMarquoGoogInt::kClientWidth, FDpi),
            Scale(TMarquoGoogInt::kClientHeight, FDpi)};
  const BOOL adjusted = adjustForDpi
                            ? adjustForDpi(&rect, kWindowStyle, FALSE, kWindowExStyle, FDpi)
                            : AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
  if (!adjusted)
    throw std::runtime_error("AdjustWindowRectEx failed for the main window");
  SetWindowPos(FMainWindow.get(), nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TWin32View::AddTrayIcon() {
  if (!FWindow.TrayIcon1->Visible)
    return;
  if (FTray.Add(FMainWindow.get(), FTrayIcon, std::u16string(kMainWindowCaption)))
    KillTimer(FMainWindow.get(), kTrayRetryTimer);
  else
    SetTimer(FMainWindow.get(), kTrayRetryTimer, kTrayRetryMs, nullptr);
}

void TWin32View::OnTrayEvent(UINT anEvent) {
  switch (anEvent) {
  case WM_LBUTTONDBLCLK:
    FWindow.TrayIcon1->DblClick();
    break;
  case WM_RBUTTONUP:
  case WM_CONTEXTMENU:
    ShowTrayMenu();
    break;
  default:
    break;
  }
}

void TWin32View::ShowTrayMenu() {
  const TPopupMenu *menu = FWindow.TrayIcon1->PopupMenu;
  if (menu == nullptr || menu->Items.empty())
    return;
  const TMenu popup(CreatePopupMenu());
  if (!popup)
    throw std::runtime_error("CreatePopupMenu failed for the icon's menu");
  for (std::size_t i = 0; i < menu->Items.size(); ++i) {
    const TMenuItem &item = *menu->Items[i];
    AppendMenuW(popup.get(), MF_STRING | (item.Checked ? MF_CHECKED : MF_UNCHECKED), i + 1,
                Wide(item.Caption));
  }
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks
  // elsewhere, and without the message after it the next one would not
  // open at the first click (the shell's documented requirement).
  SetForegroundWindow(FMainWindow.get());
  const auto chosen =
      static_cast<UINT>(TrackPopupMenu(popup.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                       at.x, at.y, 0, FMainWindow.get(), nullptr));
  PostMessageW(FMainWindow.get(), WM_NULL, 0, 0);
  if (chosen >= 1 && chosen <= menu->Items.size())
    menu->Items[chosen - 1]->Click();
}

void TWin32View::MoveFocus(bool aBackwards) {
  const HWND next = GetNextDlgTabItem(FMainWindow.get(), GetFocus(), aBackwards);
  if (next == nullptr)
    return;
  SetFocus(next);
  // As in a dialog box, a text box reached by Tab has its text selected.
  if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
    SendMessageW(next, EM_SETSEL, 0, -1);
}

TButton *TWin32View::ButtonOf(HWND aWnd) const {
  for (const TWidget &widget : FWidgets)
    if (widget.wnd == aWnd)
      return dynamic_cast<TButton *>(widget.control);
  return nullptr;
}

LRESULT TWin32View::HandleMessage(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
  switch (aMsg) {
  case WM_COMMAND:
    // Enter and Escape arrive here as IDOK and IDCANCEL without a control;
    // the window has no default button, so they do nothing.
    if (HIWORD(aWParam) == BN_CLICKED && aLParam != 0) {
      if (TButton *button = ButtonOf(reinterpret_cast<HWND>(aLParam)))
        button->Click();
    }
    return 0;
  case WM_CLOSE:
    // The close box ends the program as "close" does; the program closes
    // the window and destroys it after the loop.
    Terminate();
    return 0;
  case WM_ACTIVATE:
    // The focus is kept across a switch to another program, as a dialog
    // box keeps it; a window shown for the first time starts at its first
    // tab stop.
    if (LOWORD(aWParam) == WA_INACTIVE) {
      const HWND focus = GetFocus();
      if (focus != nullptr && IsChild(aWnd, focus))
        FSavedFocus = focus;
    } else if (HIWORD(aWParam) == 0) {
      HWND focus = FSavedFocus;
      if (focus == nullptr || !IsWindow(focus))
        focus = GetNextDlgTabItem(aWnd, nullptr, FALSE);
      if (focus != nullptr)
        SetFocus(focus);
    }
    return 0;
  case WM_NEXTDLGCTL:
    // The log, a multi-line box, passes Tab on to its parent this way.
    if (LOWORD(aLParam) != 0)
      SetFocus(reinterpret_cast<HWND>(aWParam));
    else
      MoveFocus(aWParam != 0);
    return 0;
  case WM_CTLCOLORSTATIC:
    // A read-only box would be drawn in the window's grey; the log keeps
    // the look of a text box.
    if (reinterpret_cast<HWND>(aLParam) == FLog && FLog != nullptr) {
      const auto dc = reinterpret_cast<HDC>(aWParam);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    break;
  case WM_DPICHANGED: {
    // Moved to a monitor of another dpi: the controls and the font are laid
    // out again for it, in the window rectangle the system suggests.
    ApplyDpi(HIWORD(aWParam));
    const auto *suggested = reinterpret_cast<const RECT *>(aLParam);
    SetWindowPos(aWnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  case WM_TIMER:
    if (aWParam == kTrayRetryTimer) {
      AddTrayIcon();
      return 0;
    }
    break;
  case kTrayCallback:
    OnTrayEvent(LOWORD(aLParam));
    return 0;
  case WM_POWERBROADCAST:
    // Resumed: automatically (a wake timer, the network card) or by the
    // user; either way the connection may have died during the sleep.
    if (aWParam == PBT_APMRESUMEAUTOMATIC || aWParam == PBT_APMRESUMESUSPEND) {
      FWindow.CheckConnection(u"The system resumed from sleep");
      return TRUE;
    }
    break;
  case kAddressChangeMessage:
    FWindow.CheckConnection(u"The network addresses changed");
    return 0;
  default:
    if (FTaskbarCreated != 0 && aMsg == FTaskbarCreated) {
      // The shell was started again and has forgotten every icon.
      FTray.Forget();
      AddTrayIcon();
      return 0;
    }
    if (FShowRunningCopy != 0 && aMsg == FShowRunningCopy) {
      FWindow.TrayIcon1->DblClick();
      return 0;
    }
    break;
  }
  return DefWindowProcW(aWnd, aMsg, aWParam, aLParam);
}

LRESULT CALLBACK MainWindowProc(HWND aWnd, UINT aMsg, WPARAM aWParam, LPARAM aLParam) {
  if (aMsg == WM_NCCREATE) {
    const auto *create = reinterpret_cast<const CREATESTRUCTW *>(aLParam);
    SetWindowLongPtrW(aWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto *view = reinterpret_cast<TWin32View *>(GetWindowLongPtrW(aWnd, GWLP_USERDATA));
  if (view == nullptr)
    return DefWindowProcW(aWnd, aMsg, aWParam, aLParam);
  return view->Dispatch(aWnd, aMsg, aWParam, aLParam);
}

} // namespace

std::unique_ptr<TPlatformMainWindowView> CreateMainWindowView(TMarquoGoogInt &aWindow,
                                                              EventLoop &aLoop) {
  return std::make_unique<TWin32View>(aWindow, aLoop);
}

} // namespace marquo

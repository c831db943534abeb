// The real Windows view on a real main window, driven the way a user and
// the system drive it: the window and its controls as they are found on
// the screen, Tab between them, the icon menu's "show", a second start, the
// "OK" and "Save Settings" buttons, the close box, the log past the text
// box's default limit, the error box of a failed save, and the settings
// saved from the real edit fields and found in them again after a restart.
//
// Message boxes are found and dismissed by a watcher thread, so an error
// box can never hang a test; every wait is bounded.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/address_watch_win32.hpp"
#include "bridge/main_window.hpp"
#include "bridge/main_window_view.hpp"
#include "bridge/recording_platform.hpp"
#include "bridge/single_instance.hpp"
#include "common/file_system.hpp"
#include "common/utf.hpp"
#include "loop/event_loop.hpp"
#include "tests/settings/settings_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using marquo::TMarquoGoogInt;
using marquo::testing::TempFolder;

constexpr auto kWaitLimit = 10s;

const wchar_t *Wide(const std::u16string &aText) {
  return reinterpret_cast<const wchar_t *>(aText.c_str());
}

std::u16string Text(HWND aWnd) {
  const int length = GetWindowTextLengthW(aWnd);
  std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
  const int copied = GetWindowTextW(aWnd, reinterpret_cast<wchar_t *>(text.data()), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

// The text a window keeps, read without sending it a message, so another
// thread can read it while the window's own thread is busy.
std::u16string StoredText(HWND aWnd) {
  wchar_t buffer[1024];
  const int length = InternalGetWindowText(aWnd, buffer, 1024);
  return std::u16string(reinterpret_cast<const char16_t *>(buffer),
                        static_cast<std::size_t>(length > 0 ? length : 0));
}

std::u16string ClassName(HWND aWnd) {
  wchar_t buffer[256];
  const int length = GetClassNameW(aWnd, buffer, 256);
  return std::u16string(reinterpret_cast<const char16_t *>(buffer),
                        static_cast<std::size_t>(length > 0 ? length : 0));
}

LONG Style(HWND aWnd) { return GetWindowLongW(aWnd, GWL_STYLE); }

// The dpi of the monitor the window is on, as the system tells a program
// that declares itself dpi aware; the system's dpi where it cannot tell.
UINT WindowDpi(HWND aWnd) {
  using Function = UINT(WINAPI *)(HWND);
  const FARPROC address = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (address != nullptr) {
    const UINT dpi = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address))(aWnd);
    if (dpi != 0)
      return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

int Scaled(int aValue, UINT aDpi) { return MulDiv(aValue, static_cast<int>(aDpi), 96); }

// The rectangle of a control in its parent's client coordinates.
RECT ClientRectOf(HWND aControl) {
  RECT rect{};
  GetWindowRect(aControl, &rect);
  MapWindowPoints(nullptr, GetParent(aControl), reinterpret_cast<POINT *>(&rect), 2);
  return rect;
}

// Watches the test's thread for message boxes: records the title and text
// of each and dismisses it, as a user pressing OK would.
class MessageBoxWatcher {
public:
  struct Box {
    std::u16string title;
    std::u16string text;
  };

  explicit MessageBoxWatcher(DWORD aThread)
      : FThread(aThread), FWorker([this](std::stop_token aStop) { Watch(aStop); }) {}

  std::vector<Box> Take() {
    const std::lock_guard lock(FMutex);
    return std::exchange(FBoxes, {});
  }
  std::size_t Count() {
    const std::lock_guard lock(FMutex);
    return FBoxes.size();
  }
  // The next box is recorded but left up until Release; the others are
  // dismissed as usual.
  void HoldNext() {
    const std::lock_guard lock(FMutex);
    FHoldNext = true;
  }
  void Release() {
    const std::lock_guard lock(FMutex);
    if (FHeld != nullptr)
      PostMessageW(FHeld, WM_COMMAND, IDOK, 0);
    FHeld = nullptr;
  }

private:
  void Watch(const std::stop_token &aStop) {
    while (!aStop.stop_requested()) {
      EnumThreadWindows(FThread, &MessageBoxWatcher::Visit, reinterpret_cast<LPARAM>(this));
      std::this_thread::sleep_for(20ms);
    }
  }

  static BOOL CALLBACK Visit(HWND aWnd, LPARAM aSelf) {
    try {
      reinterpret_cast<MessageBoxWatcher *>(aSelf)->Consider(aWnd);
    } catch (...) {
      // A box that cannot be read stays up; the test's bounded wait then
      // fails it.
    }
    return TRUE;
  }

  static BOOL CALLBACK VisitChild(HWND aWnd, LPARAM aText) {
    try {
      auto &text = *reinterpret_cast<std::u16string *>(aText);
      if (ClassName(aWnd) == u"Static" && (Style(aWnd) & SS_TYPEMASK) != SS_ICON) {
        text = StoredText(aWnd);
        if (!text.empty())
          return FALSE;
      }
    } catch (...) {
      // Left empty: the test compares the text and reports it.
    }
    return TRUE;
  }

  void Consider(HWND aWnd) {
    if (ClassName(aWnd) != u"#32770" || !IsWindowVisible(aWnd))
      return;
    {
      const std::lock_guard lock(FMutex);
      if (!FHandled.insert(aWnd).second)
        return;
    }
    Box box{StoredText(aWnd), {}};
    EnumChildWindows(aWnd, &MessageBoxWatcher::VisitChild, reinterpret_cast<LPARAM>(&box.text));
    const std::lock_guard lock(FMutex);
    FBoxes.push_back(std::move(box));
    if (FHoldNext) {
      FHoldNext = false;
      FHeld = aWnd;
      return;
    }
    PostMessageW(aWnd, WM_COMMAND, IDOK, 0);
  }

  const DWORD FThread;
  std::mutex FMutex;
  std::vector<Box> FBoxes;
  std::set<HWND> FHandled;
  bool FHoldNext = false;
  HWND FHeld = nullptr;
  // Last, so that it starts once everything it uses exists and is stopped
  // and joined before any of it goes.
  std::jthread FWorker;
};

// The single-line edit fields in tab order, with their design-time texts
// and the texts the restart test saves in them.
struct Field {
  const char *name;
  std::u16string design;
  std::u16string saved;
};

const std::vector<Field> &Fields() {
  static const std::vector<Field> fields = {
      {"HostEdit", u"broker.hivemq.com", u"127.0.0.1"},
      {"PortEdit", u"1883", u"1"},
      {"UserEdit", u"", u"cabinet \u00e9t\u00e9"},
      {"PassEdit", u"", u" pass \"word\" "},
      {"SubEdit", u"Flinto/ga", u"cabinet/voice \u20ac"},
      {"EditFind", u"Find,Search,\"Find Game\"", u"Look,\"Look For\""},
      {"EditList", u"Playlist,List,Find Playlist", u"Collection"},
      {"EditVolume", u"\"Set Volume\",Volume", u"Loudness,\"Turn It\""},
      {"EditFunction", u"Function,Do", u"Press"},
      {"EditRun", u"Run,Batch", u"Start, Go"},
  };
  return fields;
}

const std::u16string kLogStart = u"Flinto Marquo google home/mini bridge.\r\nLog:";
// What a start without a user name adds, as these tests start.
const std::u16string kNoUserLine =
    u"- :not connecting: the user name is empty; enter one, save the settings and start the "
    u"bridge again";
// The log box's bound in UTF-16 units, and the line that stands for the
// lines it dropped.
constexpr std::size_t kLogBound = 256 * 1024;
const std::u16string kDroppedLine = u"(older lines were dropped to keep the log short)";

class Win32ViewTest : public ::testing::Test {
protected:
  void SetUp() override { Build(); }

  void TearDown() override {
    Destroy();
    for (const auto &box : boxes.Take())
      ADD_FAILURE() << "unexpected message box: " << marquo::Utf16ToUtf8(box.text);
    for (const std::string &error : loopErrors)
      ADD_FAILURE() << "unexpected error in a loop handler: " << error;
  }

  void Build() {
    window = std::make_unique<TMarquoGoogInt>(marquo::TMainWindowParts{
        *loop, platform, platform, folder.Folder(), [] { return std::u16string(u"-"); }, nullptr});
    view = marquo::CreateMainWindowView(*window, *loop);
    window->SetView(view.get());
    window->Open();
  }

  // As the program ends: the destruction handler, then the view, then the
  // window.
  void Destroy() {
    if (window) {
      window->Close();
      window->SetView(nullptr);
    }
    view.reset();
    window.reset();
  }

  HWND Main() const { return reinterpret_cast<HWND>(view->Handle()); }

  bool Pump(const std::function<bool()> &aDone) { return loop->RunUntil(aDone, kWaitLimit); }

  std::vector<HWND> Children(const wchar_t *aClass) const {
    std::vector<HWND> children;
    for (HWND child = FindWindowExW(Main(), nullptr, aClass, nullptr); child != nullptr;
         child = FindWindowExW(Main(), child, aClass, nullptr))
      children.push_back(child);
    return children;
  }

  // The single-line edit fields, in z-order, which is tab order.
  std::vector<HWND> Edits() const {
    std::vector<HWND> edits;
    for (HWND edit : Children(L"Edit"))
      if (!(Style(edit) & ES_MULTILINE))
        edits.push_back(edit);
    return edits;
  }

  HWND LogBox() const {
    for (HWND edit : Children(L"Edit"))
      if (Style(edit) & ES_MULTILINE)
        return edit;
    return nullptr;
  }

  HWND Button(const wchar_t *aCaption) const {
    return FindWindowExW(Main(), nullptr, L"Button", aCaption);
  }

  bool Shown() const { return IsWindowVisible(Main()) && !IsIconic(Main()); }

  // Runs the view's own message loop until the window ends it, or for at
  // most the wait limit; true when the window ended it.
  bool RunViewLoop() {
    bool timedOut = false;
    const auto guard = loop->CreateTarget([&](unsigned) {
      timedOut = true;
      view->Terminate();
    });
    guard->Arm(1, kWaitLimit);
    view->RunMessageLoop();
    return !timedOut;
  }

  std::vector<std::string> loopErrors;
  TempFolder folder;
  const std::unique_ptr<marquo::EventLoop> loop = [this] {
    auto made = marquo::CreateEventLoop();
    made->OnUnhandledException = [this](const std::string &aWhat) { loopErrors.push_back(aWhat); };
    return made;
  }();
  marquo::TRecordingPlatform platform;
  std::unique_ptr<TMarquoGoogInt> window;
  std::unique_ptr<marquo::TPlatformMainWindowView> view;
  MessageBoxWatcher boxes{GetCurrentThreadId()};
};

// At start only the icon is there: the window exists, titled, but hidden,
// and its controls hold the design's texts, the hidden "Connect" aside.
TEST_F(Win32ViewTest, StartsHiddenWithTheDesignsControls) {
  ASSERT_TRUE(IsWindow(Main()));
  EXPECT_EQ(Text(Main()), u"MarquoGoogInt");
  EXPECT_FALSE(IsWindowVisible(Main()));

  const std::vector<HWND> edits = Edits();
  ASSERT_EQ(edits.size(), Fields().size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(Fields()[i].name);
    EXPECT_EQ(Text(edits[i]), Fields()[i].design);
    EXPECT_TRUE(Style(edits[i]) & WS_TABSTOP);
    // The password is shown as typed.
    EXPECT_FALSE(Style(edits[i]) & ES_PASSWORD);
  }
  ASSERT_NE(LogBox(), nullptr);
  EXPECT_EQ(Text(LogBox()), kLogStart + u"\r\n" + kNoUserLine);

  struct ButtonRow {
    const wchar_t *caption;
    bool visible;
  };
  for (const ButtonRow &row :
       {ButtonRow{L"OK", true}, ButtonRow{L"Save Settings", true}, ButtonRow{L"Connect", false}}) {
    SCOPED_TRACE(marquo::Utf16ToUtf8(reinterpret_cast<const char16_t *>(row.caption)));
    const HWND button = Button(row.caption);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ((Style(button) & WS_VISIBLE) != 0, row.visible);
  }

  for (const wchar_t *caption :
       {L"Username", L"MQTT host", L"Password", L"Port", L"Subscribe", L"Find Game", L"Find List",
        L"Volume", L"Function", L"Run Batch", L"Phrases Matching"}) {
    SCOPED_TRACE(marquo::Utf16ToUtf8(reinterpret_cast<const char16_t *>(caption)));
    const HWND label = FindWindowExW(Main(), nullptr, L"Static", caption);
    ASSERT_NE(label, nullptr);
    const RECT rect = ClientRectOf(label);
    EXPECT_GT(rect.right - rect.left, 0);
    EXPECT_GT(rect.bottom - rect.top, 0);
  }
}

// The window is laid out at the monitor's dpi: the design's client size and
// bounds are given at 96 dpi, the font is Tahoma 8 pt, and a label sized by
// its text ends before the field beside it.
TEST_F(Win32ViewTest, LayoutFollowsTheDpi) {
  const UINT dpi = WindowDpi(Main());
  RECT client{};
  GetClientRect(Main(), &client);
  EXPECT_EQ(client.right, Scaled(TMarquoGoogInt::kClientWidth, dpi));
  EXPECT_EQ(client.bottom, Scaled(TMarquoGoogInt::kClientHeight, dpi));

  const RECT ok = ClientRectOf(Button(L"OK"));
  EXPECT_EQ(ok.left, Scaled(716, dpi));
  EXPECT_EQ(ok.top, Scaled(518, dpi));
  EXPECT_EQ(ok.right - ok.left, Scaled(142, dpi));
  EXPECT_EQ(ok.bottom - ok.top, Scaled(34, dpi));

  const HWND hostLabel = FindWindowExW(Main(), nullptr, L"Static", L"MQTT host");
  ASSERT_NE(hostLabel, nullptr);
  EXPECT_LT(ClientRectOf(hostLabel).right, ClientRectOf(Edits().at(0)).left);

  for (HWND control : {Edits().at(0), Button(L"OK"), hostLabel, LogBox()}) {
    SCOPED_TRACE(marquo::Utf16ToUtf8(ClassName(control)));
    const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTW logFont{};
    ASSERT_NE(GetObjectW(font, sizeof logFont, &logFont), 0);
    EXPECT_EQ(logFont.lfHeight, -MulDiv(8, static_cast<int>(dpi), 72));
    EXPECT_EQ(std::wstring(logFont.lfFaceName), L"Tahoma");
  }
}

// Tab visits the controls in the design's tab order, and the view's own
// message loop moves the focus on Tab, out of the multi-line log too.
TEST_F(Win32ViewTest, TabMovesThroughTheControlsInTheDesignsOrder) {
  window->sh1->Click();
  ASSERT_TRUE(Shown());
  const std::vector<HWND> edits = Edits();
  ASSERT_EQ(edits.size(), Fields().size());
  const std::vector<HWND> expected = {edits[0], edits[1], edits[2],      edits[3],
                                      LogBox(), edits[4], Button(L"OK"), Button(L"Save Settings"),
                                      edits[5], edits[6], edits[7],      edits[8],
                                      edits[9]};
  std::vector<HWND> visited;
  HWND at = GetNextDlgTabItem(Main(), nullptr, FALSE);
  while (at != nullptr && visited.size() <= expected.size() &&
         (visited.empty() || at != visited.front())) {
    visited.push_back(at);
    at = GetNextDlgTabItem(Main(), at, FALSE);
  }
  EXPECT_EQ(visited, expected);

  struct Row {
    const char *from_name;
    HWND from;
    HWND to;
  };
  for (const Row &row : {Row{"host field", edits[0], edits[1]}, Row{"log", LogBox(), edits[4]},
                         Row{"Save Settings", Button(L"Save Settings"), edits[5]}}) {
    SCOPED_TRACE(row.from_name);
    SetFocus(row.from);
    ASSERT_EQ(GetFocus(), row.from);
    PostMessageW(row.from, WM_KEYDOWN, VK_TAB, 0x000F0001);
    view->Terminate();
    ASSERT_TRUE(RunViewLoop());
    EXPECT_EQ(GetFocus(), row.to);
  }
}

// "show" and a second start from the same folder bring the window up
// restored; "OK" minimizes it to the taskbar, and "show" restores it again.
TEST_F(Win32ViewTest, ShowAndOkShowAndMinimizeTheWindow) {
  std::unique_ptr<marquo::TInstanceClaim> claim = marquo::ClaimProgramFolder(folder.Folder());
  ASSERT_NE(claim, nullptr);
  claim->SetMainWindow(view->Handle());

  struct Row {
    const char *name;
    std::function<void()> show;
  };
  const std::vector<Row> rows = {
      {"the icon menu's show", [&] { window->sh1->Click(); }},
      {"a second start", [&] { EXPECT_EQ(marquo::ClaimProgramFolder(folder.Folder()), nullptr); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ShowWindow(Main(), SW_HIDE);
    row.show();
    EXPECT_TRUE(Pump([&] { return Shown(); }));
    SendMessageW(Button(L"OK"), BM_CLICK, 0, 0);
    EXPECT_TRUE(Pump([&] { return IsIconic(Main()) != FALSE; }));
    EXPECT_TRUE(IsWindowVisible(Main()));
    row.show();
    EXPECT_TRUE(Pump([&] { return Shown(); }));
  }
}

// One copy per program folder, however the folder is written; another
// folder is free, and so is this one once the claim goes.
TEST_F(Win32ViewTest, OneClaimPerFolderUntilReleased) {
  std::unique_ptr<marquo::TInstanceClaim> claim = marquo::ClaimProgramFolder(folder.Folder());
  ASSERT_NE(claim, nullptr);
  // Each refused start shows the running copy, which is this window.
  claim->SetMainWindow(view->Handle());

  std::u16string upper = folder.Folder();
  for (char16_t &unit : upper)
    if (unit >= u'a' && unit <= u'z')
      unit = static_cast<char16_t>(unit - u'a' + u'A');
  std::u16string bare = folder.Folder();
  bare.pop_back();
  TempFolder other;
  struct Row {
    const char *name;
    std::u16string folder;
    bool granted;
  };
  for (const Row &row :
       {Row{"the same text", folder.Folder(), false}, Row{"in upper case", upper, false},
        Row{"without the trailing separator", bare, false},
        Row{"another folder", other.Folder(), true}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(marquo::ClaimProgramFolder(row.folder) != nullptr, row.granted);
  }
  claim.reset();
  EXPECT_NE(marquo::ClaimProgramFolder(folder.Folder()), nullptr);
  // The refused starts asked for the window; that is all they did.
  EXPECT_TRUE(Pump([&] { return Shown(); }));
}

// The close box and the icon menu's "close" end the view's message loop
// and leave the window for the program to close and destroy.
TEST_F(Win32ViewTest, CloseEndsTheMessageLoop) {
  struct Row {
    const char *name;
    std::function<void()> close;
  };
  const std::vector<Row> rows = {
      {"the close box", [&] { SendMessageW(Main(), WM_CLOSE, 0, 0); }},
      {"the icon menu's close", [&] { window->close1->Click(); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    row.close();
    EXPECT_TRUE(RunViewLoop());
    EXPECT_TRUE(IsWindow(Main()));
  }
}

// The system's messages about waking up and about changed addresses reach
// the client: one waiting for its next attempt (here after a refused
// connect to a closed loopback port) makes it at once. Wine does not send
// the address notices itself, so the test posts what the watch posts.
TEST_F(Win32ViewTest, WakeUpAndAddressChangesHurryTheNextAttempt) {
  window->HostEdit->SetText(u"127.0.0.1");
  window->PortEdit->SetText(u"1");
  window->UserEdit->SetText(u"cabinet");
  window->MQTTConnect();
  const auto logHas = [&](const std::u16string &aLine, int aTimes) {
    const std::u16string text = Text(LogBox());
    int found = 0;
    for (std::size_t at = text.find(aLine); at != std::u16string::npos;
         at = text.find(aLine, at + 1))
      ++found;
    return found >= aTimes;
  };
  ASSERT_TRUE(Pump([&] { return logHas(u"- :Connecting to 127.0.0.1 on Port 1", 1); }));
  const struct {
    UINT message;
    WPARAM wParam;
    std::u16string line;
  } rows[] = {{WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, u"- :The system resumed from sleep"},
              {marquo::kAddressChangeMessage, 0, u"- :The network addresses changed"}};
  int attempts = 1;
  for (const auto &row : rows) {
    SCOPED_TRACE(marquo::Utf16ToUtf8(row.line));
    // Refused at once on loopback: offline again, the next attempt 6 s away.
    loop->RunUntil([] { return false; }, std::chrono::milliseconds(500));
    const auto sent = std::chrono::steady_clock::now();
    PostMessageW(Main(), row.message, row.wParam, 0);
    ++attempts;
    ASSERT_TRUE(Pump([&] { return logHas(u"- :Connecting to 127.0.0.1 on Port 1", attempts); }));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_TRUE(logHas(row.line + u"\r\n- :Trying to connect at once", 1));
  }
}

// The log keeps every character past the text box's default limit of
// 32767, from its first line to its last, as long as it stays within its
// own bound of about 256 KiB.
TEST_F(Win32ViewTest, LogKeepsEveryLinePastTheDefaultLimitUpToItsBound) {
  const HWND log = LogBox();
  ASSERT_NE(log, nullptr);
  std::size_t expected = Text(log).size();
  std::u16string last;
  for (int i = 0; i < 200; ++i) {
    last = u"line " + marquo::Utf8ToUtf16(std::to_string(i)) + u" " + std::u16string(1000, u'x');
    window->AppendLog(last);
    expected += 2 + last.size();
  }
  ASSERT_GT(expected, 32767u);
  ASSERT_LT(expected, kLogBound);
  EXPECT_EQ(static_cast<std::size_t>(SendMessageW(log, WM_GETTEXTLENGTH, 0, 0)), expected);
  const std::u16string text = Text(log);
  EXPECT_EQ(text.substr(0, kLogStart.size() + 2), kLogStart + u"\r\n");
  EXPECT_EQ(text.find(kDroppedLine), std::u16string::npos);
  ASSERT_GE(text.size(), last.size() + 2);
  EXPECT_EQ(text.substr(text.size() - last.size() - 2), u"\r\n" + last);
}

// Past its bound the log drops whole lines from the top, in large steps:
// the heading stays, one line tells that older lines were dropped, the
// lines below it are the newest ones, every one whole and in order, and
// the newest is at the end with the caret after it.
TEST_F(Win32ViewTest, LogDropsWholeLinesFromTheTopPastItsBound) {
  const HWND log = LogBox();
  ASSERT_NE(log, nullptr);
  // Lines of differing lengths, so the cuts fall anywhere in a line.
  const auto line = [](int i) {
    return u"line " + marquo::Utf8ToUtf16(std::to_string(i)) + u" " +
           std::u16string(200 + (i * 37) % 1500, static_cast<char16_t>(u'a' + i % 26));
  };
  int trims = 0;
  std::size_t previous = 0;
  std::size_t appended = 0;
  const int count = 700;
  for (int i = 0; i < count; ++i) {
    window->AppendLog(line(i));
    appended += 2 + line(i).size();
    const auto length = static_cast<std::size_t>(SendMessageW(log, WM_GETTEXTLENGTH, 0, 0));
    ASSERT_LE(length, kLogBound) << "after line " << i;
    if (length < previous)
      ++trims;
    previous = length;
    DWORD selStart = 0;
    DWORD selEnd = 0;
    SendMessageW(log, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                 reinterpret_cast<LPARAM>(&selEnd));
    ASSERT_EQ(selStart, length) << "after line " << i;
    ASSERT_EQ(selEnd, length) << "after line " << i;
  }
  // The bound is passed more than once, and each cut makes room for some
  // 64 KiB of lines: the log is cut a few times, not at every line.
  ASSERT_GT(appended, 2 * kLogBound);
  EXPECT_GE(trims, 2);
  EXPECT_LE(trims, static_cast<int>(appended / (60 * 1024)));

  const std::u16string text = Text(log);
  const std::u16string head = kLogStart + u"\r\n" + kDroppedLine + u"\r\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.find(kDroppedLine, head.size()), std::u16string::npos);
  // What follows is exactly the newest lines, ending with the last one.
  std::vector<std::u16string> kept;
  for (std::size_t at = head.size(); at <= text.size();) {
    const std::size_t end = std::min(text.find(u"\r\n", at), text.size());
    kept.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_FALSE(kept.empty());
  const int first = count - static_cast<int>(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k)
    ASSERT_EQ(kept[k], line(first + static_cast<int>(k))) << "kept line " << k;
  // Cut back to about 192 KiB and grown since by less than 64 KiB.
  EXPECT_GE(text.size(), 180u * 1024);
}

// A line far longer than anyone reads in the box, even longer than the
// whole log's bound, is shown as its start and how much was left out; the
// log stays within its bound and the next line comes whole after it.
TEST_F(Win32ViewTest, LogShowsAHugeLineShortened) {
  const HWND log = LogBox();
  ASSERT_NE(log, nullptr);
  for (const std::size_t size : {std::size_t{60 * 1024}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    const std::u16string start = u"11:00:00 :Flinto/ga ";
    const std::u16string huge = start + std::u16string(size - start.size(), u'y');
    window->AppendLog(huge);
    window->AppendLog(u"after the huge line");
    const std::u16string text = Text(log);
    EXPECT_LE(text.size(), 16u * 1024);
    EXPECT_EQ(text.substr(0, kLogStart.size() + 2), kLogStart + u"\r\n");
    const std::size_t at = text.rfind(u"\r\n" + start);
    ASSERT_NE(at, std::u16string::npos);
    const std::size_t end = text.find(u"\r\n", at + 2);
    ASSERT_NE(end, std::u16string::npos);
    const std::u16string shown = text.substr(at + 2, end - at - 2);
    EXPECT_EQ(shown.substr(0, start.size() + 100), huge.substr(0, start.size() + 100));
    const std::u16string note = u" more characters not shown)";
    ASSERT_GT(shown.size(), note.size());
    EXPECT_EQ(shown.substr(shown.size() - note.size()), note);
    EXPECT_EQ(text.substr(end), u"\r\nafter the huge line");
  }
}

// A save that cannot write shows the error box with the program's title
// and the failure, and the program goes on: the window still answers.
TEST_F(Win32ViewTest, FailedSaveShowsTheErrorBoxAndTheProgramGoesOn) {
  namespace fs = std::filesystem;
  window->sh1->Click();
  const std::u16string file = folder.File(marquo::kSettingsFileName);
  struct Row {
    const char *name;
    // Makes the settings file unwritable; false when this process can
    // write to it anyway.
    std::function<bool()> block;
    std::function<void()> unblock;
  };
  const std::vector<Row> rows = {
      {"a folder in the file's place", [&] { return fs::create_directory(fs::path(file)); },
       [&] { fs::remove(fs::path(file)); }},
      {"a read-only file",
       [&] {
         SendMessageW(Button(L"Save Settings"), BM_CLICK, 0, 0);
         return fs::is_regular_file(fs::path(file)) && marquo::testing::MakeReadOnly(file);
       },
       [&] {
         fs::permissions(fs::path(file), fs::perms::owner_write, fs::perm_options::add);
         fs::remove(fs::path(file));
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.block()) {
      GTEST_LOG_(INFO) << "skipped: " << row.name << " can be written to here";
      row.unblock();
      continue;
    }
    // Posted, so the click runs in the loop and the box's own loop with it.
    PostMessageW(Button(L"Save Settings"), BM_CLICK, 0, 0);
    EXPECT_TRUE(Pump([&] { return boxes.Count() > 0; }));
    const std::vector<MessageBoxWatcher::Box> seen = boxes.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, marquo::ApplicationTitle(marquo::ExecutablePath()));
    EXPECT_EQ(seen[0].text, u"Unable to write to " + file + u".");

    EXPECT_TRUE(IsWindowEnabled(Main()));
    SendMessageW(Button(L"OK"), BM_CLICK, 0, 0);
    EXPECT_TRUE(Pump([&] { return IsIconic(Main()) != FALSE; }));
    window->sh1->Click();
    EXPECT_TRUE(Pump([&] { return Shown(); }));
    row.unblock();
  }
}

// One error box at a time: an error raised while the box is up, by the
// timers and sockets that go on in the box's own message loop, is written
// to the activity log instead of opening a box inside the box, which errors
// that keep coming would nest without end.
TEST_F(Win32ViewTest, AnErrorWhileTheBoxIsUpGoesToTheLog) {
  boxes.HoldNext();
  bool secondReturned = false;
  bool firstReturned = false;
  const auto second = loop->CreateTarget([&](unsigned) {
    view->ShowError(u"Second failure.");
    secondReturned = true;
    boxes.Release();
  });
  const auto first = loop->CreateTarget([&](unsigned) {
    second->Arm(1, 100ms);
    view->ShowError(u"First failure.");
    firstReturned = true;
  });
  first->Arm(1, 0ms);
  EXPECT_TRUE(Pump([&] { return firstReturned; }));
  EXPECT_TRUE(secondReturned);
  const std::vector<MessageBoxWatcher::Box> seen = boxes.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, u"First failure.");
  const std::u16string log = Text(LogBox());
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), std::size_t{20})),
            u"\r\n- :Second failure.");

  // Once the box is gone, the next error has a box of its own.
  view->ShowError(u"Third failure.");
  const std::vector<MessageBoxWatcher::Box> third = boxes.Take();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].text, u"Third failure.");
}

// What is typed into the fields and saved is in the fields again after a
// restart on the same folder.
TEST_F(Win32ViewTest, SavedFieldsComeBackAfterARestart) {
  window->sh1->Click();
  std::vector<HWND> edits = Edits();
  ASSERT_EQ(edits.size(), Fields().size());
  for (std::size_t i = 0; i < edits.size(); ++i)
    SetWindowTextW(edits[i], Wide(Fields()[i].saved));
  SendMessageW(Button(L"Save Settings"), BM_CLICK, 0, 0);

  Destroy();
  Build();
  EXPECT_FALSE(IsWindowVisible(Main()));
  edits = Edits();
  ASSERT_EQ(edits.size(), Fields().size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(Fields()[i].name);
    EXPECT_EQ(Text(edits[i]), Fields()[i].saved);
  }
}

} // namespace

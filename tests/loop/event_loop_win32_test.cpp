// The Windows loop delivers everything through window procedures, so its
// targets work when another part of the program pumps the messages, as the
// main window's own message loop does.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop/event_loop.hpp"

namespace {

TEST(Win32EventLoopTest, TargetsWorkUnderAForeignMessagePump) {
  auto loop = marquo::CreateEventLoop();
  std::vector<std::string> log;
  auto target = loop->CreateTarget([&](unsigned aNumber) {
    log.push_back("timer " + std::to_string(aNumber));
    PostQuitMessage(0);
  });
  target->Post([&] { log.push_back("work"); });
  target->Arm(2, std::chrono::milliseconds(20));
  // A safety net, so a lost timer ends the test instead of hanging it.
  const UINT_PTR guard = SetTimer(nullptr, 0, 10000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == nullptr)
      break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, guard);
  EXPECT_EQ(log, (std::vector<std::string>{"work", "timer 2"}));
}

// The system may hand a window timer's message over before the deadline the
// loop computed; it then waits a whole interval before the next one. The
// test plays that system: it takes the target's timer away and delivers an
// early message itself, which must leave the timer due at its deadline, not
// an interval later (here: never).
TEST(Win32EventLoopTest, AnEarlyTimerMessageKeepsTheDeadline) {
  auto loop = marquo::CreateEventLoop();
  bool fired = false;
  auto target = loop->CreateTarget([&](unsigned) { fired = true; });
  const auto armed = std::chrono::steady_clock::now();
  target->Arm(0, std::chrono::milliseconds(300));
  const HWND wnd = FindWindowExW(HWND_MESSAGE, nullptr, L"MarquoLoopTarget", nullptr);
  ASSERT_NE(wnd, nullptr);
  // Timer number 0 is the window's timer 1.
  KillTimer(wnd, 1);
  PostMessageW(wnd, WM_TIMER, 1, 0);
  EXPECT_TRUE(loop->RunUntil([&] { return fired; }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(250));
}

} // namespace

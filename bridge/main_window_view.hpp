// The platform's view of the main window, and the program around it.
//
// Windows (main_window_win32.cpp): a real top-level window with the design's
// controls, a notification-area icon with its "show" and "close" menu, and
// the error message box; resuming from sleep (WM_POWERBROADCAST) and a
// change of the network addresses check the connection. POSIX
// (main_window_posix.cpp): headless; the controls keep their texts in
// memory, every log line is written to the standard output at once, SIGINT
// or SIGTERM is "close", and SIGUSR1 checks the connection.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/main_window.hpp"
#include "loop/event_loop.hpp"

namespace marquo {

class TPlatformMainWindowView : public TMainWindowView {
public:
  // Dispatches the loop's events and the window's until Terminate.
  virtual void RunMessageLoop() = 0;
  // Shows an error that escaped a handler; the program goes on.
  virtual void ShowError(const std::u16string &aMessage) = 0;
  // The main window's handle (Windows), or 0.
  virtual std::uintptr_t Handle() const = 0;
};

// POSIX: how much of the activity log the headless view keeps for reading
// back, in UTF-16 units; the standard output has all of it.
inline constexpr std::size_t kKeptLogUnits = 64 * 1024;

// Builds the view of aWindow: gives every control its widget and hooks the
// platform's events to the window's handlers.
std::unique_ptr<TPlatformMainWindowView> CreateMainWindowView(TMarquoGoogInt &aWindow,
                                                              EventLoop &aLoop);

// The text of the error box for an error's message: "." is appended unless
// the message already ends in a character whose code is at most that of ".".
std::u16string ErrorBoxText(std::u16string_view aMessage);
// The message of an error caught as anError, for the error box and the
// log: what() of a standard exception, a fixed text for anything else.
std::u16string DescribeError(std::exception_ptr anError);
// The program's title, made from its executable's file name: without its
// folder, cut at its first ".", and every character after the first in
// lower case ("MarquoGoogInt.exe" gives "Marquogoogint").
std::u16string ApplicationTitle(std::u16string_view anExecutablePath);

// Tells the user that a copy started from aProgramFolder is running already
// (POSIX: a line on the standard error; Windows: nothing more, since that
// copy's window has been brought to the front).
void ReportAlreadyRunning(const std::u16string &aProgramFolder);

// The whole program: one copy per program folder, the window on the
// platform's loop, its settings and its connection; returns the exit
// status.
int RunMarquoGoogInt();

} // namespace marquo

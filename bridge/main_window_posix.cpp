#include "bridge/main_window_view.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "bridge/console_output_posix.hpp"
#include "common/utf.hpp"
#include "loop/event_loop_posix.hpp"

namespace marquo {

namespace {

// The write end of the pipe the signals are forwarded through; the signal
// handler does nothing but write one byte to it, which says which signal
// came.
int gSignalPipe = -1;
constexpr char kStopByte = 1;
constexpr char kCheckByte = 2;

extern "C" void ForwardSignal(int aSignal) {
  const int saved = errno;
  if (gSignalPipe >= 0) {
    const char byte = aSignal == SIGUSR1 ? kCheckByte : kStopByte;
    (void)write(gSignalPipe, &byte, 1);
  }
  errno = saved;
}

void WriteOut(std::FILE *aStream, const std::u16string &aText) {
  const std::string bytes = Utf16ToUtf8(aText) + '\n';
  std::fwrite(bytes.data(), 1, bytes.size(), aStream);
  std::fflush(aStream);
}

// The activity log on the standard output: each line is written the moment
// it is appended, as far as the output takes it without waiting (see
// console_output_posix.hpp), so whoever watches the program sees its work
// as it happens, and a reader that pauses holds up nothing. The output is
// the log: a bridge that runs for months must not keep every line in memory
// as well, so the text read back from the control is only the log's most
// recent part, at most about kKeptLogUnits UTF-16 units, starting at a line.
class TConsoleMemo : public TMemoPeer {
public:
  explicit TConsoleMemo(PollEventLoop &aLoop) : FOutput(aLoop, STDOUT_FILENO) {}

  std::u16string GetText() override { return FText; }
  void SetText(const std::u16string &aText) override {
    FText = aText;
    std::u16string text;
    for (std::size_t i = 0; i < aText.size(); ++i) {
      if (aText[i] == u'\r' && i + 1 < aText.size() && aText[i + 1] == u'\n')
        continue;
      text.push_back(aText[i]);
    }
    Trim();
    FOutput.Write(Utf16ToUtf8(text) + '\n');
  }
  void AppendLine(const std::u16string &aLine) override {
    FText += u"\r\n";
    FText += aLine;
    Trim();
    FOutput.Write(Utf16ToUtf8(aLine) + '\n');
  }

private:
  // Trimmed only once the text has grown to twice the kept size, so each
  // line costs the same however long the program runs.
  void Trim() {
    if (FText.size() <= 2 * kKeptLogUnits)
      return;
    const std::size_t from = FText.size() - kKeptLogUnits;
    const std::size_t lineStart = FText.find(u"\r\n", from);
    FText.erase(0, lineStart == std::u16string::npos ? from : lineStart + 2);
  }

  std::u16string FText;
  TConsoleOutput FOutput;
};

class TConsoleView : public TPlatformMainWindowView {
public:
  TConsoleView(TMarquoGoogInt &aWindow, EventLoop &aLoop)
      : FWindow(aWindow), FLoop(dynamic_cast<PollEventLoop &>(aLoop)) {
    FWindow.Memo1->SetMemoPeer(std::make_unique<TConsoleMemo>(FLoop));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error("Cannot create the pipe for the signals");
    FReadEnd = fds[0];
    FWriteEnd = fds[1];
    gSignalPipe = FWriteEnd;
    struct sigaction action {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
      sigaction(signal, &action, nullptr);
    FWatch = FLoop.Watch(FReadEnd, POLLIN, [this](short) { Signalled(); });
  }

  ~TConsoleView() override {
    FLoop.Unwatch(FWatch);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals)
      sigaction(signal, &action, nullptr);
    gSignalPipe = -1;
    close(FReadEnd);
    close(FWriteEnd);
  }

  TConsoleView(const TConsoleView &) = delete;
  TConsoleView &operator=(const TConsoleView &) = delete;

  // Without a display there is nothing to show or minimize; the log on the
  // standard output is what the user sees.
  void ShowNormal() override {}
  void Minimize() override {}
  void Terminate() override { FLoop.Quit(); }

  void RunMessageLoop() override { FLoop.Run(); }
  void ShowError(const std::u16string &aMessage) override {
    WriteOut(stderr, u"MarquoGoogInt: " + aMessage);
  }
  std::uintptr_t Handle() const override { return 0; }

private:
  // SIGINT, SIGTERM and SIGHUP stop the program, with a DISCONNECT like the
  // icon menu's "close": SIGHUP comes when the terminal or the session that
  // started the bridge ends, and its default would end the program without
  // a word to the broker. SIGUSR1 is how a system's sleep hooks (or an
  // owner) say that the connection may have died unseen.
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

  // A stop signal is the icon menu's "close", and wins over a check that
  // came with it.
  void Signalled() {
    bool stop = false;
    bool check = false;
    char bytes[16];
    ssize_t count = 0;
    while ((count = read(FReadEnd, bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < count; ++i) {
        stop = stop || bytes[i] == kStopByte;
        check = check || bytes[i] == kCheckByte;
      }
    }
    if (stop)
      FWindow.close1Click(*FWindow.close1);
    else if (check)
      FWindow.CheckConnection(u"SIGUSR1 received");
  }

  TMarquoGoogInt &FWindow;
  PollEventLoop &FLoop;
  int FReadEnd = -1;
  int FWriteEnd = -1;
  PollEventLoop::WatchId FWatch = 0;
};

} // namespace

std::unique_ptr<TPlatformMainWindowView> CreateMainWindowView(TMarquoGoogInt &aWindow,
                                                              EventLoop &aLoop) {
  return std::make_unique<TConsoleView>(aWindow, aLoop);
}

void ReportAlreadyRunning(const std::u16string &aProgramFolder) {
  WriteOut(stderr, u"MarquoGoogInt is already running from " + aProgramFolder +
                       u"; a second copy would carry out every command twice, so this one ends");
}

} // namespace marquo

// log_box_bench: what one short line costs in the Windows window's activity
// log, as the log grows. Run under Wine by bench/run.sh.
//
//   log_box_bench [--lines N]
//
// It builds the real main window (hidden, as at start; no user name, so it
// never connects) in a temporary program folder and appends lines to its
// log the way the command handling does. Each figure is taken over N short
// lines (300 unless given) at three points of one run: with the log as the
// window starts it, once the log has been filled to its bound with lines of
// about 1 KiB, and right after 100 lines of 60 KB. It prints, one
// "name value" pair per line, the median and the mean in microseconds of a
// short line at each point (the mean takes in the rare cut of the log's
// oldest lines) and the median time of one 60 KB line.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/main_window.hpp"
#include "bridge/main_window_view.hpp"
#include "bridge/recording_platform.hpp"
#include "loop/event_loop.hpp"

namespace {

using TClock = std::chrono::steady_clock;

// The log's bound, as the Windows view keeps it; the fill stops just short
// of it.
constexpr std::size_t kLogBound = 256 * 1024;

double Microseconds(TClock::duration aTime) {
  return std::chrono::duration<double, std::micro>(aTime).count();
}

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  return aValues.empty() ? 0 : aValues[aValues.size() / 2];
}

double Mean(const std::vector<double> &aValues) {
  return aValues.empty() ? 0
                         : std::accumulate(aValues.begin(), aValues.end(), 0.0) / aValues.size();
}

// A line as the handler logs a short command: a time stamp, the topic and
// the payload.
std::u16string ShortLine(int aNumber) {
  return u"13.12.2026 06:00:00 :Flinto/ga {\"data\":[\"{\\\"action\\\":\\\"find\\\",\\\"what\\\":"
         u"\\\"pac man " +
         std::u16string(1, static_cast<char16_t>(u'0' + aNumber % 10)) + u"\\\"}\"]}";
}

class TBench {
public:
  explicit TBench(const std::filesystem::path &aFolder)
      : FLoop(marquo::CreateEventLoop()),
        FWindow(std::make_unique<marquo::TMarquoGoogInt>(
            marquo::TMainWindowParts{*FLoop, FPlatform, FPlatform, aFolder.u16string() + u"\\",
                                     [] { return std::u16string(u"-"); }, nullptr})) {
    FView = marquo::CreateMainWindowView(*FWindow, *FLoop);
    FWindow->SetView(FView.get());
    FWindow->Open();
  }

  ~TBench() {
    FWindow->Close();
    FWindow->SetView(nullptr);
    FView.reset();
    FWindow.reset();
  }

  TClock::duration Append(const std::u16string &aLine) {
    const auto start = TClock::now();
    FWindow->AppendLog(aLine);
    return TClock::now() - start;
  }

  std::size_t LogLength() const { return FWindow->Memo1->Text().size(); }

  // The time of each of aCount short lines, in microseconds.
  std::vector<double> ShortLines(int aCount) {
    std::vector<double> times;
    for (int i = 0; i < aCount; ++i)
      times.push_back(Microseconds(Append(ShortLine(i))));
    return times;
  }

private:
  marquo::TRecordingPlatform FPlatform;
  std::unique_ptr<marquo::EventLoop> FLoop;
  std::unique_ptr<marquo::TMarquoGoogInt> FWindow;
  std::unique_ptr<marquo::TPlatformMainWindowView> FView;
};

void Print(const char *aName, double aValue) { std::printf("%s %.1f\n", aName, aValue); }

} // namespace

int main(int argc, char **argv) {
  int lines = 300;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--lines")
      lines = std::max(1, std::atoi(argv[i + 1]));

  std::error_code error;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("marquo-log-bench-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot make the program folder %s\n", folder.string().c_str());
    return 1;
  }
  {
    TBench bench(folder);
    const std::vector<double> empty = bench.ShortLines(lines);
    Print("empty_median_us", Median(empty));
    Print("empty_mean_us", Mean(empty));

    const std::u16string kibLine(1000, u'k');
    while (bench.LogLength() + 2 + kibLine.size() <= kLogBound)
      bench.Append(kibLine);
    // The first short lines take the log past its bound, and it is cut
    // back; the rest are what a log of months costs.
    const std::vector<double> full = bench.ShortLines(lines);
    Print("full_median_us", Median(full));
    Print("full_mean_us", Mean(full));

    std::vector<double> huge;
    const std::u16string hugeLine(60 * 1000, u'h');
    for (int i = 0; i < 100; ++i)
      huge.push_back(Microseconds(bench.Append(hugeLine)));
    Print("huge_line_median_us", Median(huge));
    const std::vector<double> after = bench.ShortLines(lines);
    Print("after_huge_median_us", Median(after));
    Print("after_huge_mean_us", Mean(after));
  }
  std::filesystem::remove_all(folder, error);
  return 0;
}

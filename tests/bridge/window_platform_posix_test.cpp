// The POSIX pieces under the main window: the one-copy rule, the regional
// time stamp and the headless view's log.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "bridge/main_window.hpp"
#include "bridge/main_window_view.hpp"
#include "bridge/recording_platform.hpp"
#include "bridge/single_instance.hpp"
#include "bridge/time_stamp.hpp"
#include "common/utf.hpp"
#include "tests/settings/settings_fixture.hpp"

namespace {

// flock() locks belong to an open file description, so a second claim in
// the same process meets the first one just as a second process would.
TEST(SingleInstancePosixTest, OneClaimPerFolderUntilReleased) {
  marquo::testing::TempFolder first;
  marquo::testing::TempFolder other;
  auto claim = marquo::ClaimProgramFolder(first.Folder());
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(marquo::ClaimProgramFolder(first.Folder()), nullptr);
  EXPECT_NE(marquo::ClaimProgramFolder(other.Folder()), nullptr);
  claim.reset();
  EXPECT_NE(marquo::ClaimProgramFolder(first.Folder()), nullptr);
}

// A folder that cannot be opened does not keep the program from running.
TEST(SingleInstancePosixTest, FolderThatCannotBeOpenedIsGranted) {
  EXPECT_NE(marquo::ClaimProgramFolder(u"/nonexistent/folder/"), nullptr);
}

// In the C locale the formats are "%m/%d/%y" and "%H:%M:%S"; the clock
// takes them from LC_TIME when it is made.
TEST(TimeStampPosixTest, UsesTheLocaleFormatsReadAtStart) {
  const char *saved = std::getenv("LC_ALL");
  const std::string restore = saved ? saved : "";
  setenv("LC_ALL", "C", 1);
  const marquo::TRegionalClock clock;
  if (saved)
    setenv("LC_ALL", restore.c_str(), 1);
  else
    unsetenv("LC_ALL");
  const std::string stamp = marquo::Utf16ToUtf8(clock.Now());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)?)"))) << stamp;
}

// The standard output goes to /dev/null while it lives.
class SilencedOutput {
public:
  SilencedOutput() : FSaved(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~SilencedOutput() {
    std::fflush(stdout);
    dup2(FSaved, STDOUT_FILENO);
    close(FSaved);
  }
  SilencedOutput(const SilencedOutput &) = delete;
  SilencedOutput &operator=(const SilencedOutput &) = delete;

private:
  int FSaved;
};

// The headless log is written to the standard output, which is the log; a
// bridge that runs for months keeps only the recent part of it in memory,
// starting at a line, however many lines it has written.
TEST(ConsoleLogTest, KeepsOnlyTheRecentPartOfTheLog) {
  marquo::testing::TempFolder folder;
  const auto loop = marquo::CreateEventLoop();
  marquo::TRecordingPlatform platform;
  marquo::TMarquoGoogInt window(
      {*loop, platform, platform, folder.Folder(), [] { return std::u16string(u"-"); }, nullptr});
  std::u16string last;
  {
    const SilencedOutput silenced;
    const auto view = marquo::CreateMainWindowView(window, *loop);
    for (int i = 0; i < 100000; ++i) {
      last = u"line " + marquo::Utf8ToUtf16(std::to_string(i)) + u" of the activity log";
      window.AppendLog(last);
    }
  }
  const std::u16string text = window.Memo1->Text();
  EXPECT_LE(text.size(), 2 * marquo::kKeptLogUnits);
  EXPECT_GE(text.size(), marquo::kKeptLogUnits);
  EXPECT_EQ(text.substr(0, 5), u"line ");
  ASSERT_GE(text.size(), last.size() + 2);
  EXPECT_EQ(text.substr(text.size() - last.size() - 2), u"\r\n" + last);
}

} // namespace

// The POSIX pieces under the main window: the one-copy rule, the regional
// time stamp and the headless view's log and its output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/console_output_posix.hpp"
#include "bridge/main_window.hpp"
#include "bridge/main_window_view.hpp"
#include "bridge/recording_platform.hpp"
#include "bridge/single_instance.hpp"
#include "bridge/time_stamp.hpp"
#include "common/utf.hpp"
#include "loop/event_loop_posix.hpp"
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

// The bridge ignores SIGPIPE (program_main_posix.cpp); so does each test
// of its output, whose readers go away.
class ConsoleOutputTest : public ::testing::Test {
protected:
  ConsoleOutputTest() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &FSavedPipe);
  }
  ~ConsoleOutputTest() override { sigaction(SIGPIPE, &FSavedPipe, nullptr); }

  // Lines of 1000 bytes, numbered, with the line feed.
  static std::string Line(int aNumber) {
    std::string line = "line " + std::to_string(aNumber) + " ";
    line.resize(999, 'x');
    return line + '\n';
  }

  marquo::PollEventLoop loop;

private:
  struct sigaction FSavedPipe {};
};

// A reader that does not read: each write returns at once, the queue stops
// at its limit and the lines beyond it are counted. Once the reader reads,
// the queued lines come out whole and in order, followed by the count.
TEST_F(ConsoleOutputTest, APausedReaderHoldsUpNothingAndLearnsWhatWasDropped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int lines = 3000;
  std::string read;
  {
    marquo::TConsoleOutput output(loop, fds[1]);
    for (int i = 0; i < lines; ++i)
      output.Write(Line(i));
    EXPECT_LE(output.QueuedBytes(), marquo::TConsoleOutput::kMaxQueuedBytes);
    EXPECT_GT(output.QueuedBytes(), marquo::TConsoleOutput::kMaxQueuedBytes - 1000);
    const std::uint64_t dropped = output.Dropped();
    EXPECT_GT(dropped, 0u);

    std::thread reader([&] {
      char buffer[65536];
      ssize_t count = 0;
      while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0)
        read.append(buffer, static_cast<std::size_t>(count));
    });
    const bool drained =
        loop.RunUntil([&] { return output.QueuedBytes() == 0; }, std::chrono::seconds(20));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(drained);
    EXPECT_EQ(output.Dropped(), 0u);

    const std::size_t written = lines - dropped;
    std::string expected;
    for (std::size_t i = 0; i < written; ++i)
      expected += Line(static_cast<int>(i));
    expected += std::to_string(dropped) + " log lines were dropped: the output did not keep up\n";
    EXPECT_EQ(read.size(), expected.size());
    EXPECT_TRUE(read == expected) << "the output was not the first lines and the count";
  }
}

// An output that fails keeps the bridge going: a reader that has quit, a
// full device. Nothing is kept for them, and
// nothing is counted, since no one could read the count.
TEST_F(ConsoleOutputTest, AFailingOutputDropsTheLinesAndGoesOn) {
  struct Row {
    const char *name;
    int fd;
  };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const Row &row : {Row{"reader gone", fds[1]}, Row{"/dev/full", full}}) {
    SCOPED_TRACE(row.name);
    marquo::TConsoleOutput output(loop, row.fd);
    for (int i = 0; i < 2000; ++i) {
      output.Write(Line(i));
      ASSERT_EQ(output.QueuedBytes(), 0u);
    }
    EXPECT_EQ(output.Dropped(), 0u);
    EXPECT_FALSE(loop.RunUntil([] { return false; }, std::chrono::milliseconds(10)));
  }
  close(fds[1]);
  close(full);
}

} // namespace

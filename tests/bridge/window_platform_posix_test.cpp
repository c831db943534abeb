// The POSIX pieces under the main window: the one-copy rule and the
// regional time stamp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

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

} // namespace

// The Windows marquo-frontend and the control messages posted to its window.
#include <windows.h>

#include <gtest/gtest.h>

#include "bridge/fmq_types.hpp"
#include "bridge/frontend_port.hpp"
#include "tests/tools/frontend_process.hpp"

namespace marquo {
namespace {

// A search text travels as a global atom that the receiver has to delete once it has read it.
TEST(Win32SampleFrontend, DeletesTheAtomOfEachSearchText) {
  TFrontendPlace place;
  TFrontendProcess frontend(place.Folder() / "lines.txt");
  ASSERT_TRUE(frontend.WaitForLines(1));
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  const std::u16string text = u"{ \"FN\":1, \"SS\":\"atom owned by the receiver\" }";
  ASSERT_TRUE(port->PostSearchText(port->FindControlWindow(), 1, text));
  ASSERT_TRUE(frontend.WaitForLines(2));
  // Waiting for the second line first ensures the frontend has handled the message. A result of 0
  // then means no atom with that text remains.
  EXPECT_EQ(GlobalFindAtomW(reinterpret_cast<const wchar_t *>(text.c_str())), 0);
  EXPECT_EQ(frontend.Stop(), 0);
}

// Posts raw WM_FMQCONTROL messages to the window found by its title, so values the port itself
// never sends can be tried.
TEST(Win32SampleFrontend, ReportsMessagesThatCarryNoRequestItKnows) {
  TFrontendPlace place;
  TFrontendProcess frontend(place.Folder() / "lines.txt");
  ASSERT_TRUE(frontend.WaitForLines(1));
  const HWND window = FindWindowW(nullptr, reinterpret_cast<const wchar_t *>(kControlWindowTitle));
  ASSERT_NE(window, nullptr);
  struct Row {
    const char *name;
    WPARAM wParam;
    LPARAM lParam;
    const char *line;
  };
  // Each unrecognised message is printed as "other WPARAM LPARAM" in decimal with lParam signed,
  // so -4 stays -4 and 0x1C001 prints as 114689.
  const Row rows[] = {
      // Not a string atom: reading it as one would print some other text.
      {"search request without an atom", FMQ_REQUEST_SEARCH, 5, "other 10 5"},
      {"search request past the atom range", FMQ_REQUEST_SEARCH, 0x1C001, "other 10 114689"},
      {"another request", 3, -4, "other 3 -4"},
  };
  std::size_t expected = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // PostMessageW's result is not checked, and a lost message shows up as WaitForLines failing.
    PostMessageW(window, WM_FMQCONTROL, row.wParam, row.lParam);
    ++expected;
    ASSERT_TRUE(frontend.WaitForLines(expected));
    EXPECT_EQ(frontend.Lines().back(), row.line);
  }
  EXPECT_EQ(frontend.Stop(), 0);
}

} // namespace
} // namespace marquo

// marquo-frontend: the lines it makes of the requests, and the program
// itself receiving what the bridge's real frontend channel posts.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "bridge/frontend_port.hpp"
#include "common/utf.hpp"
#include "tests/tools/frontend_process.hpp"
#include "tools/sample_frontend.hpp"

namespace marquo {
namespace {

using namespace std::string_view_literals;

// DatagramLine is a pure function. A datagram must start with 1034 and an unsigned kind, or else
// the whole datagram is echoed after "other malformed ". Kind 10 gives "find" with the rest, kind
// 8 with a signed 64-bit decimal gives "function N", and anything else gives "other KIND REST".
TEST(SampleFrontend, EachDatagramBecomesOneLine) {
  struct Row {
    const char *name;
    std::string_view datagram;
    const char *line;
  };
  // The sv literal keeps the embedded NUL in the control-characters row. In the last row, each of
  // the two bytes that are not UTF-8 becomes its own U+FFFD.
  const Row rows[] = {
      {"search text", "1034 10 { \"FN\":1, \"SS\":\"castle quest\" }",
       "find { \"FN\":1, \"SS\":\"castle quest\" }"},
      {"empty search text", "1034 10 ", "find "},
      {"negative function code", "1034 8 -7", "function -7"},
      {"function code that is no number", "1034 8 7x", "other 8 7x"},
      {"function code past 64 bits", "1034 8 99999999999999999999", "other 8 99999999999999999999"},
      {"another request", "1034 3 4", "other 3 4"},
      {"another message", "1035 10 x", "other malformed 1035 10 x"},
      {"no request kind", "1034 10", "other malformed 1034 10"},
      {"signed request kind", "1034 -10 x", "other malformed 1034 -10 x"},
      {"empty datagram", "", "other malformed "},
      // A line break or NUL in a text must not start a line of its own.
      {"control characters", "1034 10 a\nb\r\0c\x7F"sv, "find a\\x0Ab\\x0D\\x00c\\x7F"},
      {"bytes that are no UTF-8", "1034 10 \xFF\xC3", "find \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row &row : rows) {
    // The row name in the failure message shows which row of the loop failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DatagramLine(row.datagram), row.line);
  }
}

// Runs the real frontend process, which writes its lines into a file in the place's folder. The
// bridge's port then finds its control window and posts to it.
TEST(SampleFrontend, PrintsWhatTheBridgesFrontendChannelPosts) {
  TFrontendPlace place;
  TFrontendProcess frontend(place.Folder() / "lines.txt");
  // "listening" is the first line written, and waiting for it makes sure the window exists before
  // the port looks for it.
  ASSERT_TRUE(frontend.WaitForLines(1));
  EXPECT_EQ(frontend.Lines()[0], "listening");
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  const TControlWindow window = port->FindControlWindow();
  // kNoControlWindow means the window was not found, and posting to it would lose every row.
  ASSERT_NE(window, kNoControlWindow);

  struct Row {
    const char *name;
    std::function<void()> post;
    std::string line;
  };
  // Accents, CJK and a character outside the Basic Multilingual Plane,
  // which Windows carries as a surrogate pair.
  const std::u16string text = u"{ \"FN\":1, \"SS\":\"ch\u00e2teau \u6771\u4eac \U0001F3B0\" }";
  // The rows are posted in order, each expecting the newest line. The UTF-16 search text has to
  // come out as its UTF-8 form.
  const Row rows[] = {
      {"non-ASCII search text", [&] { port->PostSearchText(window, 1, text); },
       "find " + Utf16ToUtf8(text)},
      {"function code", [&] { port->PostFunctionCode(window, 7); }, "function 7"},
      {"negative function code", [&] { port->PostFunctionCode(window, -1); }, "function -1"},
      {"empty search text", [&] { port->PostSearchText(window, 2, u"{ \"FN\":2, \"SS\":\"\" }"); },
       "find { \"FN\":2, \"SS\":\"\" }"},
  };
  // The count starts at 1 for the "listening" line and grows by one per row.
  // WaitForLines(expected) holds until that many lines exist, so back() is the row's own line.
  std::size_t expected = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    row.post();
    ++expected;
    ASSERT_TRUE(frontend.WaitForLines(expected));
    EXPECT_EQ(frontend.Lines().back(), row.line);
  }
  EXPECT_EQ(frontend.Stop(), 0);
  // Five lines are expected: "listening" and the four rows. Anything written after the last row
  // would make the count larger.
  EXPECT_EQ(frontend.Lines().size(), expected);
}

// The second copy exits with status 1 without writing a line, and the first copy must still take
// posts afterwards.
TEST(SampleFrontend, ASecondCopyRefusesToStartAndTheFirstListensOn) {
  TFrontendPlace place;
  TFrontendProcess first(place.Folder() / "first.txt");
  ASSERT_TRUE(first.WaitForLines(1));
  TFrontendProcess second(place.Folder() / "second.txt");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(second.Lines().empty());

  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  port->PostFunctionCode(port->FindControlWindow(), 3);
  ASSERT_TRUE(first.WaitForLines(2));
  EXPECT_EQ(first.Lines()[1], "function 3");
  EXPECT_EQ(first.Stop(), 0);
}

} // namespace
} // namespace marquo

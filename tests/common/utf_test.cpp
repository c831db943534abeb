/*
 * Tests of the UTF-8 and UTF-16 conversions and the UTF-8 check: well-formed text converts both
 * ways unchanged, malformed UTF-8 and unpaired surrogates turn into U+FFFD, and IsValidUtf8
 * rejects exactly the malformed rows.
 */
#include "common/utf.hpp"

#include <gtest/gtest.h>

namespace marquo {
namespace {

TEST(Utf, WellFormedTextSurvivesBothDirections) {
  // ASCII, two-, three- and four-byte sequences (é, €, 😀).
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u16string utf16 = u"A\u00E9\u20AC\U0001F600";
  EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  // Built with an explicit length of 3, so the conversion must carry U+0000 through instead of
  // stopping there.
  EXPECT_EQ(Utf8ToUtf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Utf, MalformedUtf8BecomesReplacementCharacters) {
  struct Row {
    const char *name;
    std::string input;
    std::u16string expected;
  };
  // Each bad sequence, even a multi-byte one such as the overlong C0 AF, becomes a single U+FFFD,
  // and an ASCII byte that cuts a sequence short is kept.
  const Row rows[] = {
      {"stray continuation byte",
       "a\x80"
       "b",
       u"a\uFFFDb"},
      {"truncated at the end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated before ASCII", "\xE2\x82z", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"invalid lead byte", "\xFF", u"\uFFFD"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf8ToUtf16(row.input), row.expected);
    EXPECT_FALSE(IsValidUtf8(row.input));
  }
}

// The last row is U+10FFFF, the highest code point, one above which is rejected.
TEST(Utf, ValidityCheckAcceptsEveryWellFormedText) {
  // The replacement character itself is well-formed, and so is U+0000: what
  // a protocol forbids beyond UTF-8 is for its own check.
  for (const std::string &text :
       {std::string(), std::string("topic/a"), std::string("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
        std::string("\xEF\xBF\xBD"), std::string("a\0b", 3), std::string("\xF4\x8F\xBF\xBF")})
    EXPECT_TRUE(IsValidUtf8(text)) << text;
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
  // A high surrogate followed by an ordinary unit gives EF BF BD, the UTF-8 form of U+FFFD, then
  // the unit.
  EXPECT_EQ(Utf16ToUtf8(u"\xD83D"
                        u"a"),
            "\xEF\xBF\xBD"
            "a");
  // A low surrogate with no high one before it is replaced the same way.
  EXPECT_EQ(Utf16ToUtf8(u"a\xDE00"), "a\xEF\xBF\xBD");
}

} // namespace
} // namespace marquo

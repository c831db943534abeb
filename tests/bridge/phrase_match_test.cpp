/*
 * Tests the bridge's phrase helpers: splitting comma text into items, matching a spoken phrase
 * against a list, lower-casing, trimming blanks and reading a volume number. Most tests are tables
 * whose rows run under SCOPED_TRACE, so a failure names its row. Results are compared as UTF-8 so
 * that a mismatch prints readable text.
 */
#include "bridge/phrase_match.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include "bridge/bridge_platform.hpp"
#include "bridge/phrase_lists.hpp"
#include "common/utf.hpp"

namespace marquo {
namespace {

// Converts to UTF-8 so that gtest can print a failing value as text.
std::string Show(const std::u16string &aText) { return Utf16ToUtf8(aText); }

TEST(SplitCommaText, ItemsFollowTheCommaTextRules) {
  struct Row {
    const char *name;
    std::u16string text;
    std::vector<std::u16string> items;
  };
  // An item ends at a comma or an unquoted blank, and blanks next to a separator are skipped. So
  // "a ,\t b" gives two items, while "a,,b" gives an empty middle item. A closing quote also ends
  // an item, so "\"a\"b" gives a and b.
  const Row rows[] = {
      {"plain items", u"find,search", {u"find", u"search"}},
      {"quoted item keeps its blank", u"find,\"find game\"", {u"find", u"find game"}},
      {"unquoted blank separates like a comma", u"Find Playlist", {u"Find", u"Playlist"}},
      {"blanks around items and commas are skipped", u"  a ,\t b  ", {u"a", u"b"}},
      {"doubled quote inside a quoted item", u"\"say \"\"hi\"\"\",x", {u"say \"hi\"", u"x"}},
      {"unclosed quote runs to the end", u"\"a, b", {u"a, b"}},
      {"text right after a closing quote starts an item", u"\"a\"b", {u"a", u"b"}},
      {"comma inside quotes belongs to the item", u"\"a,b\",c", {u"a,b", u"c"}},
      {"adjacent commas give an empty item", u"a,,b", {u"a", u"", u"b"}},
      {"a trailing comma closes an empty item", u"a,", {u"a", u""}},
      {"empty text", u"", {}},
      {"blanks only", u" \t\r\n", {}},
      {"line breaks separate items", u"a\r\nb", {u"a", u"b"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SplitCommaText(row.text), row.items);
  }
}

TEST(SplitCommaText, DefaultListsGiveTheirItems) {
  // The rows must follow the order of kPhraseLists. A list may hold the same item twice
  // ("Playlist"), and splitting keeps both copies.
  const std::vector<std::vector<std::u16string>> expected = {
      {u"Find", u"Search", u"Find Game"},
      {u"Playlist", u"List", u"Find", u"Playlist"},
      {u"Set Volume", u"Volume"},
      {u"Function", u"Do"},
      {u"Run", u"Batch"},
  };
  for (std::size_t i = 0; i < kPhraseLists.size(); ++i) {
    SCOPED_TRACE(Show(std::u16string(kPhraseLists[i].field)));
    EXPECT_EQ(SplitCommaText(kPhraseLists[i].defaultText), expected[i]);
  }
}

TEST(MatchPhrase, FirstMatchingItemWinsAndLeavesTheLowerCasedRest) {
  struct Row {
    const char *name;
    std::u16string list;
    std::u16string phrase;
    std::u16string rest;
  };
  // Example: with Find,Search,"Find Game" and the phrase "Find Game Castle Quest", Find is the
  // first item that is a prefix. The rest is the lower-cased phrase after its 4 units, " game
  // castle quest", with its leading blank kept. A phrase that matches no item and a phrase that
  // equals an item both leave an empty rest.
  const Row rows[] = {
      {"first item wins over a longer one", u"Find,Search,\"Find Game\"", u"Find Game Castle Quest",
       u" game castle quest"},
      {"case is ignored on both sides", u"\"SET VOLUME\"", u"set Volume 40", u" 40"},
      {"a phrase equal to an item leaves nothing", u"\"Set Volume\",Volume", u"Volume", u""},
      {"prefix only, no word boundary", u"Function,Do", u"Dolphin", u"lphin"},
      {"no item matches", u"Run,Batch", u" 40", u""},
      {"empty items never match", u",,", u"anything", u""},
      {"empty list", u"", u"find x", u""},
      {"empty phrase", u"Find", u"", u""},
      {"non-ASCII letters are lower-cased", u"\u00C9t\u00E9", u"\u00C9T\u00C9 x", u" x"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Show(MatchPhrase(row.list, row.phrase)), Show(row.rest));
  }
}

// Lower-casing keeps the length and maps each unit as it would map alone,
// whether the unit stands among ASCII text or among other units: the ASCII
// units come from a table and the rest from the system, and neither may
// shift or swallow a unit of the other. ASCII letters become lower case
// (the dotted capital I may map to a dotless i in a Turkish locale), other
// ASCII units stay.
TEST(LinguisticLowerCase, EveryUnitMapsAsItWouldAlone) {
  // The ten entries are used in turn, by unit % 10. Each ASCII unit is therefore preceded by a
  // different kind of text: nothing, single BMP letters, pairs, or a surrogate pair.
  const std::u16string others[] = {u"",           u"\u00C9",      u"\u0130",       u"\u0391\u03A3",
                                   u"\u0410",     u"\u1E9E",      u"\u2160\uFF21", u"\U0001F600",
                                   u"\U00010400", u"\u00E9\u00C9"};
  std::u16string text;
  std::u16string expected;
  for (char16_t unit = 0; unit < 0x80; ++unit) {
    const std::u16string &other = others[unit % std::size(others)];
    text += other;
    text.push_back(unit);
    // A surrogate pair is mapped as one character, so it is looked up whole.
    expected += LinguisticLowerCase(other);
    expected += LinguisticLowerCase(std::u16string(1, unit));
  }
  EXPECT_EQ(Show(LinguisticLowerCase(text)), Show(expected));
  // Any unit that is gained or lost would show up here even if the text comparison above happened
  // to line up.
  EXPECT_EQ(LinguisticLowerCase(text).size(), text.size());

  for (char16_t unit = 0; unit < 0x80; ++unit) {
    SCOPED_TRACE(static_cast<int>(unit));
    const std::u16string lower = LinguisticLowerCase(std::u16string(1, unit));
    ASSERT_EQ(lower.size(), 1u);
    // Either result is accepted for 'I' because the system's locale decides it.
    if (unit == u'I')
      EXPECT_TRUE(lower[0] == u'i' || lower[0] == 0x0131);
    else if (unit >= u'A' && unit <= u'Z')
      EXPECT_EQ(lower[0], unit - u'A' + u'a');
    else
      EXPECT_EQ(lower[0], unit);
  }
}

TEST(TrimBlanks, RemovesEveryUnitUpToBlankAtBothEnds) {
  // Every unit at or below the blank is trimmed, \x01 included. Blanks inside the text stay.
  EXPECT_EQ(TrimBlanks(u" \t\r\n 40 \x01"), u"40");
  EXPECT_EQ(TrimBlanks(u"  "), u"");
  EXPECT_EQ(TrimBlanks(u"a b"), u"a b");
}

TEST(ReadVolumeNumber, ReadsSigned32BitIntegersOrMinusOne) {
  struct Row {
    std::u16string text;
    std::int32_t value;
  };
  // A $, x, X or 0x prefix reads hex, and a sign may come before the prefix ("-$10" is -16).
  // Leading blanks are accepted but a leading tab is not. Trailing text, an empty number and
  // values outside the 32-bit range ("$80000000" is 2147483648) all give -1.
  const Row rows[] = {
      {u"40", 40},
      {u"  40", 40},
      {u"+40", 40},
      {u"-5", -5},
      {u"0", 0},
      {u"150", 150},
      {u"$28", 40},
      {u"x28", 40},
      {u"X28", 40},
      {u"0x28", 40},
      {u"0X1f", 31},
      {u"-$10", -16},
      {u"2147483647", 2147483647},
      {u"-2147483648", -2147483647 - 1},
      {u"2147483648", -1},
      {u"99999999999", -1},
      {u"$80000000", -1},
      {u"", -1},
      {u" ", -1},
      {u"40 ", -1},
      {u"40%", -1},
      {u"abc", -1},
      {u"4 0", -1},
      {u"\t40", -1},
      {u"$", -1},
      {u"0x", -1},
      {u"-", -1},
      {u"1e2", -1},
      {u"0x1g", -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(Show(row.text));
    EXPECT_EQ(ReadVolumeNumber(row.text), row.value);
  }
}

} // namespace
} // namespace marquo

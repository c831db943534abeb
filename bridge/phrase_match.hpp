// Resolving a spoken phrase against a phrase list, and the small text rules
// the command handling relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquo {

// Splits a comma list into items: items are separated by commas or blanks
// (any unit up to U+0020), a double-quoted item may hold blanks and commas
// and a doubled quote stands for one quote. Empty items can occur.
std::vector<std::u16string> SplitCommaText(std::u16string_view aText);

// The rest of the lower-cased aPhrase after the first non-empty item of the
// lower-cased aListText that it begins with, or empty text when none does.
// The first item that matches wins, not the longest; a phrase equal to an
// item leaves nothing over, which the caller takes as no match.
std::u16string MatchPhrase(std::u16string_view aListText, std::u16string_view aPhrase);

// The same match for a list already split into lower-cased items and a
// phrase already lower-cased: the rest of aLowerPhrase after the first
// non-empty item it begins with, or empty text. The rest is part of
// aLowerPhrase, not a copy.
std::u16string_view MatchLowerPhrase(const std::vector<std::u16string> &aLowerItems,
                                     std::u16string_view aLowerPhrase);

// A phrase list's lower-cased items, split again only when the list's text
// differs from the text they were split from. The lists are read afresh for
// every message, so an edit counts with the next one, but an unchanged list
// costs one comparison instead of a lower-casing and a split.
class TSplitPhraseList {
public:
  // The lower-cased items of aListText (SplitCommaText of its lower case).
  const std::vector<std::u16string> &Items(std::u16string_view aListText);

private:
  bool FSplit = false;
  std::u16string FText;
  std::vector<std::u16string> FItems;
};

// Removes leading and trailing units up to U+0020.
std::u16string TrimBlanks(std::u16string_view aText);
// The same removal made on aText itself, keeping its storage.
void TrimBlanksInPlace(std::u16string &aText);

// Reads aText as a signed 32-bit integer: optional leading blanks, an
// optional sign, then decimal digits, or hexadecimal digits after "$", "x",
// "X", "0x" or "0X". Anything else, or a value out of range, gives -1.
std::int32_t ReadVolumeNumber(std::u16string_view aText);
// The same reading without the -1: nothing when aText does not read as a
// number, so that "-1" itself can be told from text that is no number.
std::optional<std::int32_t> ReadInteger(std::u16string_view aText);

} // namespace marquo

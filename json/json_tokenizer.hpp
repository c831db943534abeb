// The state of one lenient JSON parse. Every parse (ParseJson, and each
// member lookup by a name that is not plain) starts with a fresh tokenizer
// and discards it when it returns; nothing carries over from one parse to
// the next.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace marquo {

enum class JsonParseState : std::uint8_t {
  tsEatws = 0,
  tsStart = 1,
  tsFinish = 2,
  tsNull = 3,
  tsCommentStart = 4,
  tsComment = 5,
  tsCommentEol = 6,
  tsCommentEnd = 7,
  tsString = 8,
  tsStringEscape = 9,
  tsIdentifier = 10,
  tsEscapeUnicode = 11,
  tsEscapeHexadecimal = 12,
  tsBoolean = 13,
  tsNumber = 14,
  tsArray = 15,
  tsArrayAdd = 16,
  tsArraySep = 17,
  tsObjectFieldStart = 18,
  tsObjectField = 19,
  tsObjectUnquotedField = 20,
  tsObjectFieldEnd = 21,
  tsObjectValue = 22,
  tsObjectValueAdd = 23,
  tsObjectSep = 24,
};

// Any code but teSuccess makes the parse give no value; the codes say why,
// for tests and debugging only.
enum class JsonParseError : std::uint8_t {
  teSuccess = 0,
  teDepth = 2,
  teParseEof = 3,
  teParseArray = 8,
  teParseObjectKeyName = 9,
  teParseObjectKeySep = 10,
  teParseObjectValueSep = 11,
  teParseString = 12,
  teParseComment = 13,
  // A member name with a path or index form ("a.b", "a[0]"): those are not
  // supported, and a lookup must not silently answer for a shorter name.
  teParseName = 14,
};

// The units that end a bare word or cannot start a member name, and that
// the text end (U+0000) is one of.
inline bool IsJsonReservedUnit(char16_t c) {
  switch (c) {
  case 0x00:
  case 0x08:
  case 0x09:
  case 0x0A:
  case 0x0C:
  case 0x0D:
  case u' ':
  case u'"':
  case u'(':
  case u')':
  case u',':
  case u'.':
  case u':':
  case u'[':
  case u']':
  case u'{':
  case u'}':
    return true;
  default:
    return false;
  }
}

// The growable text a token is collected in, a unit at a time for escapes
// and a run at a time for everything between them.
class JsonTextBuffer {
public:
  void Clear() { FText.clear(); }
  bool Empty() const { return FText.empty(); }
  void Append(char16_t aUnit) { FText.push_back(aUnit); }
  void Append(std::u16string_view aRun) { FText.append(aRun); }
  // Makes room for aCount units at once, so that appending them does not
  // reallocate on the way.
  void Reserve(std::size_t aCount) {
    if (FText.capacity() < aCount)
      FText.reserve(aCount);
  }
  void RemoveLast() {
    if (!FText.empty())
      FText.pop_back();
  }
  // Removes trailing line feeds, carriage returns and spaces (not tabs).
  void RemoveTrailingBlanks() {
    while (!FText.empty() &&
           (FText.back() == u'\n' || FText.back() == u'\r' || FText.back() == u' '))
      FText.pop_back();
  }
  const std::u16string &Text() const { return FText; }
  // Hands the text over, storage and all, and leaves the buffer empty. A
  // buffer much larger than its text (reserved ahead, or grown for an
  // earlier token) is trimmed first, so that no value keeps a large buffer
  // for a short text.
  std::u16string Take() {
    std::u16string text = std::move(FText);
    FText.clear();
    if (text.capacity() > 2 * text.size() + 16)
      text.shrink_to_fit();
    return text;
  }

private:
  std::u16string FText;
};

// A level's state is set by Reset when the level is pushed, so a fresh
// tokenizer leaves it unset rather than writing every level of the stack
// for a parse that uses few.
struct JsonParseLevel {
  JsonParseState state;
  JsonParseState saved_state;
  // Where the name of the member this level is reading starts in the
  // tokenizer's field_names; the name runs to the end of them.
  std::size_t field_name_start;
  JsonValuePtr current;

  void Reset() {
    state = JsonParseState::tsEatws;
    saved_state = JsonParseState::tsStart;
    current.reset();
  }
};

struct JsonTokenizer {
  static constexpr int kLevels = 32;

  JsonTextBuffer pb;
  // The names of the members being read, one per open object, in level
  // order: a level's name is wanted again only once every deeper level has
  // finished, so the names stack up in one text instead of one per level.
  std::u16string field_names;
  int depth = 0; // index of the active level
  int is_double = 0;
  int floatcount = -1;
  int st_pos = 0;
  std::size_t char_offset = 0;
  JsonParseError err = JsonParseError::teSuccess;
  char16_t ucs_char = 0;
  char16_t quote_char = 0;
  std::array<JsonParseLevel, kLevels> stack;
  // The value a level has just completed, on its way to the enclosing
  // container; held by the parse itself rather than by a level.
  JsonValuePtr completed;
};

} // namespace marquo

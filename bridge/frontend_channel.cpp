/*
 * Builds the JSON text of search requests, maps function words to codes, and hands both to the
 * platform port. SearchRequestText escapes the subject through AppendJsonEscaped.
 * PostSearchRequest builds the text even when no window was found. PostFunctionCommand looks the
 * word up in kFunctionWords and raises OnCustom for "custom" instead of posting.
 */
#include "bridge/frontend_channel.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace marquo {

void AppendUnicodeEscape(std::u16string &aOut, char16_t aUnit) {
  constexpr char16_t kHex[] = u"0123456789abcdef";
  aOut += u"\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    aOut.push_back(kHex[(aUnit >> shift) & 0xF]);
}

namespace {

// True for the units a JSON string cannot hold as they are.
bool NeedsJsonEscape(char16_t aUnit) { return aUnit < 0x20 || aUnit == u'"' || aUnit == u'\\'; }

void AppendJsonEscaped(std::u16string &aOut, std::u16string_view aText) {
  std::size_t i = 0;
  // Each pass copies one run of plain units and then escapes the unit that ended it. Units from
  // 0x20 up, surrogates included, pass through unchanged.
  while (i < aText.size()) {
    // The units that need no escape go in as one run.
    std::size_t end = i;
    while (end < aText.size() && !NeedsJsonEscape(aText[end]))
      ++end;
    aOut.append(aText.substr(i, end - i));
    if (end == aText.size())
      break;
    const char16_t unit = aText[end];
    i = end + 1;
    switch (unit) {
    case u'"':
      aOut += u"\\\"";
      break;
    case u'\\':
      aOut += u"\\\\";
      break;
    case u'\b':
      aOut += u"\\b";
      break;
    case u'\f':
      aOut += u"\\f";
      break;
    case u'\n':
      aOut += u"\\n";
      break;
    case u'\r':
      aOut += u"\\r";
      break;
    case u'\t':
      aOut += u"\\t";
      break;
    default:
      if (unit < 0x20) {
        AppendUnicodeEscape(aOut, unit);
      } else {
        aOut.push_back(unit);
      }
    }
  }
}

// The function words in the order they are compared; the first equal word
// decides.
constexpr std::array<std::pair<std::u16string_view, std::int32_t>, 14> kFunctionWords = {{
    {u"launch", 7},
    {u"system", 16},
    {u"home", 9},
    {u"exit", 15},
    {u"quit", 15},
    {u"info", 10},
    {u"help", 21},
    {u"record", 17},
    {u"restart", 59},
    {u"special", 24},
    {u"lockdown", 22},
    {u"close", 11},
    {u"custom", kCustomFunction},
    {u"shutdown", 58},
}};

} // namespace

std::u16string SearchRequestText(int aNumber, std::u16string_view aSubject) {
  std::u16string text;
  // The frame, the number and the subject, which grows only when it has
  // characters to escape.
  text.reserve(32 + aSubject.size());
  // For example, number 1 and the subject a"b give { "FN":1, "SS":"a\"b" }.
  text += u"{ \"FN\":";
  char digits[16];
  // Sixteen characters hold any 32-bit int with its sign. Each ASCII digit is widened to one
  // UTF-16 unit when appended.
  const auto written = std::to_chars(digits, digits + sizeof digits, aNumber);
  text.append(digits, written.ptr);
  text += u", \"SS\":\"";
  AppendJsonEscaped(text, aSubject);
  text += u"\" }";
  return text;
}

std::optional<std::int32_t> FunctionCodeOf(std::u16string_view aWord) {
  // The search is linear and stops at the first match; "exit" and "quit" both give 15.
  for (const auto &[word, code] : kFunctionWords) {
    if (word == aWord)
      return code;
  }
  return std::nullopt;
}

std::u16string FunctionWordsText() {
  std::u16string text;
  for (const auto &[word, code] : kFunctionWords) {
    if (!text.empty())
      text += u", ";
    text += word;
  }
  return text;
}

bool TFrontendChannel::PostSearchRequest(TControlWindow aWindow, int aNumber,
                                         std::u16string_view aSubject) {
  const std::u16string text = SearchRequestText(aNumber, aSubject);
  // Without a window, nothing is posted and the result is still true.
  if (aWindow == kNoControlWindow)
    return true;
  return FPort.PostSearchText(aWindow, aNumber, text);
}

void TFrontendChannel::PostFunctionCommand(TControlWindow aWindow, std::u16string_view aWord) {
  const std::optional<std::int32_t> code = FunctionCodeOf(aWord);
  if (!code)
    return;
  // "custom" never reaches the port, even with no window; with no handler set, nothing happens.
  if (*code == kCustomFunction) {
    if (OnCustom)
      OnCustom();
    return;
  }
  // The window goes to the port as given; this method makes no kNoControlWindow check.
  FPort.PostFunctionCode(aWindow, *code);
}

} // namespace marquo

#include "bridge/bridge_platform.hpp"

#include <windows.h>

#include <array>
#include <optional>
#include <string>

namespace marquo {

const std::u16string_view kPathSeparator = u"\\";
const std::u16string_view kBatchExtension = u".bat";

namespace {

const wchar_t *Wide(std::u16string_view aText) {
  return reinterpret_cast<const wchar_t *>(aText.data());
}

// Lower-cases aText into anOut, which has its length, with the user's
// locale. False when the system's result does not have that length.
bool MapLowerCase(std::u16string_view aText, char16_t *anOut) {
  const int length = static_cast<int>(aText.size());
  const int written = LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING,
                                   Wide(aText), length, reinterpret_cast<wchar_t *>(anOut), length);
  return written == length;
}

// The system's lower case of each ASCII unit, asked once: the text the
// bridge lower-cases is mostly ASCII, and a table lookup is far cheaper
// than a call into the system. The table comes from the user's locale, so
// a locale that maps an ASCII letter elsewhere (Turkish I) keeps doing so.
// Empty when the system would not map the ASCII units one for one.
const std::optional<std::array<char16_t, 0x80>> &AsciiLowerCase() {
  static const std::optional<std::array<char16_t, 0x80>> table =
      []() -> std::optional<std::array<char16_t, 0x80>> {
    std::array<char16_t, 0x80> units{};
    for (char16_t unit = 0; unit < 0x80; ++unit)
      units[unit] = unit;
    std::array<char16_t, 0x80> lower{};
    if (!MapLowerCase(std::u16string_view(units.data(), units.size()), lower.data()))
      return std::nullopt;
    return lower;
  }();
  return table;
}

} // namespace

std::u16string LinguisticLowerCase(std::u16string_view aText) {
  if (aText.empty())
    return {};
  const std::optional<std::array<char16_t, 0x80>> &ascii = AsciiLowerCase();
  std::u16string lower(aText.size(), u'\0');
  if (!ascii) {
    // Lower-casing keeps the length; should the system ever disagree, the
    // text is matched as it came rather than cut or padded.
    return MapLowerCase(aText, lower.data()) ? lower : std::u16string(aText);
  }
  // ASCII units from the table; each run of other units goes to the system
  // whole, so that a surrogate pair reaches it in one piece.
  std::size_t i = 0;
  while (i < aText.size()) {
    if (aText[i] < 0x80) {
      lower[i] = (*ascii)[aText[i]];
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < aText.size() && aText[end] >= 0x80)
      ++end;
    if (!MapLowerCase(aText.substr(i, end - i), lower.data() + i))
      return std::u16string(aText);
    i = end;
  }
  return lower;
}

std::u16string AnsiToText(std::string_view aPayload) {
  if (aPayload.empty())
    return {};
  const int length = static_cast<int>(aPayload.size());
  const int needed = MultiByteToWideChar(CP_ACP, 0, aPayload.data(), length, nullptr, 0);
  if (needed <= 0)
    return {};
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  MultiByteToWideChar(CP_ACP, 0, aPayload.data(), length, reinterpret_cast<wchar_t *>(text.data()),
                      needed);
  return text;
}

} // namespace marquo

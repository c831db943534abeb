// The portable halves of the command handling's text rules declared in
// bridge_platform.hpp.
#include "bridge/bridge_platform.hpp"

#include <algorithm>

#include "common/utf.hpp"

namespace marquo {

std::u16string PayloadToText(std::string_view aPayload) {
  // A voice command is plain ASCII nearly always, which reads the same as
  // UTF-8 and as ANSI text: each byte is its unit, with no decoding. The
  // bytes are widened and checked in one pass.
  std::u16string text(aPayload.size(), u'\0');
  unsigned bits = 0;
  for (std::size_t i = 0; i < aPayload.size(); ++i) {
    const auto byte = static_cast<unsigned char>(aPayload[i]);
    bits |= byte;
    text[i] = byte;
  }
  if (bits < 0x80)
    return text;
  return IsValidUtf8(aPayload) ? Utf8ToUtf16(aPayload) : AnsiToText(aPayload);
}

void AppendLogLineText(std::u16string &aLine, std::u16string_view aText) {
  constexpr char16_t kHex[] = u"0123456789ABCDEF";
  // C0, DEL and C1; written with unsigned wrap-around so that the check
  // costs one branch per unit.
  const auto isControl = [](char16_t aUnit) {
    return (aUnit < 0x20) | (static_cast<unsigned>(aUnit - 0x7F) <= 0x9F - 0x7F);
  };
  aLine.reserve(aLine.size() + aText.size());
  std::size_t i = 0;
  while (i < aText.size()) {
    // The units between control characters go in as one run.
    const std::size_t end = static_cast<std::size_t>(
        std::find_if(aText.begin() + i, aText.end(), isControl) - aText.begin());
    aLine.append(aText.substr(i, end - i));
    if (end == aText.size())
      break;
    const char16_t unit = aText[end];
    if (unit == u'\n') {
      aLine += u"\\n";
    } else if (unit == u'\r') {
      aLine += u"\\r";
    } else if (unit == u'\t') {
      aLine += u"\\t";
    } else {
      // C1 controls too: a terminal reading UTF-8 may take U+009B for the
      // start of an escape sequence, as it takes ESC.
      aLine += u"\\x";
      aLine.push_back(kHex[unit >> 4]);
      aLine.push_back(kHex[unit & 0xF]);
    }
    i = end + 1;
  }
}

std::u16string LogLineText(std::u16string_view aText) {
  std::u16string line;
  AppendLogLineText(line, aText);
  return line;
}

} // namespace marquo

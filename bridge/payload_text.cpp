// The portable halves of the command handling's text rules declared in
// bridge_platform.hpp.
#include "bridge/bridge_platform.hpp"

#include "common/utf.hpp"

namespace marquo {

std::u16string PayloadToText(std::string_view aPayload) {
  return IsValidUtf8(aPayload) ? Utf8ToUtf16(aPayload) : AnsiToText(aPayload);
}

std::u16string LogLineText(std::u16string_view aText) {
  constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string line;
  line.reserve(aText.size());
  for (const char16_t unit : aText) {
    if (unit == u'\n') {
      line += u"\\n";
    } else if (unit == u'\r') {
      line += u"\\r";
    } else if (unit == u'\t') {
      line += u"\\t";
    } else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
      // C1 controls too: a terminal reading UTF-8 may take U+009B for the
      // start of an escape sequence, as it takes ESC.
      line += u"\\x";
      line.push_back(kHex[unit >> 4]);
      line.push_back(kHex[unit & 0xF]);
    } else {
      line.push_back(unit);
    }
  }
  return line;
}

} // namespace marquo

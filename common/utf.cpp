/*
 * Converts between UTF-8 and UTF-16 one code point at a time: DecodeNext reads the point and
 * AppendUtf16 or AppendUtf8 writes it, and malformed input becomes U+FFFD instead of an error.
 * IsValidUtf8 runs the same decoder and fails on any U+FFFD that does not come from an actual EF
 * BF BD sequence in the input.
 */
#include "common/utf.hpp"

#include <cstdint>

namespace marquo {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string &aOut, char32_t aCode) {
  if (aCode < 0x10000) {
    aOut.push_back(static_cast<char16_t>(aCode));
  } else {
    // Example: U+1F600 less 0x10000 is 0xF600, which gives the high unit 0xD800 + 0x3D = 0xD83D
    // and the low unit 0xDC00 + 0x200 = 0xDE00.
    aCode -= 0x10000;
    aOut.push_back(static_cast<char16_t>(0xD800 + (aCode >> 10)));
    aOut.push_back(static_cast<char16_t>(0xDC00 + (aCode & 0x3FF)));
  }
}

void AppendUtf8(std::string &aOut, char32_t aCode) {
  if (aCode < 0x80) {
    aOut.push_back(static_cast<char>(aCode));
  } else if (aCode < 0x800) {
    // Example: U+00E9 is written as 0xC0 | 0x03 = 0xC3, followed by 0x80 | 0x29 = 0xA9.
    aOut.push_back(static_cast<char>(0xC0 | (aCode >> 6)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  } else if (aCode < 0x10000) {
    aOut.push_back(static_cast<char>(0xE0 | (aCode >> 12)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  } else {
    aOut.push_back(static_cast<char>(0xF0 | (aCode >> 18)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 12) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  }
}

// Decodes the sequence that starts at aText[anIndex] and moves anIndex past
// it; a malformed sequence gives kReplacement. A sequence cut short by a
// byte that is not a continuation byte is taken as a whole, and that byte
// starts the next sequence.
char32_t DecodeNext(std::string_view aText, std::size_t &anIndex) {
  const auto lead = static_cast<std::uint8_t>(aText[anIndex]);
  ++anIndex;
  if (lead < 0x80)
    return lead;
  int length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // A stray continuation byte (0x80–0xBF) or a byte from 0xF8 up reaches the final else and
  // becomes one replacement, using up only that byte.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;
  }
  int taken = 1;
  while (taken < length && anIndex < aText.size() &&
         (static_cast<std::uint8_t>(aText[anIndex]) & 0xC0) == 0x80) {
    code = (code << 6) | (static_cast<std::uint8_t>(aText[anIndex]) & 0x3F);
    ++taken;
    ++anIndex;
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Values above
  // U+10FFFF and encoded surrogates are rejected as well.
  if (taken < length || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return kReplacement;
  return code;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view aText) {
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit, since a four-byte sequence gives two units, so
  // this reservation is never exceeded.
  out.reserve(aText.size());
  std::size_t i = 0;
  while (i < aText.size())
    AppendUtf16(out, DecodeNext(aText, i));
  return out;
}

bool IsValidUtf8(std::string_view aText) {
  std::size_t i = 0;
  while (i < aText.size()) {
    // U+FFFD itself is well-formed; only a replacement for a malformed
    // sequence counts against the text.
    const std::size_t start = i;
    if (DecodeNext(aText, i) == kReplacement && aText.substr(start, i - start) != "\xEF\xBF\xBD")
      return false;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    char32_t code = aText[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
        aText[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      // A surrogate without its partner, whether high or low, is written as U+FFFD, which takes
      // three bytes.
      code = kReplacement;
    }
    AppendUtf8(out, code);
  }
  return out;
}

} // namespace marquo

// Conversions between UTF-8 byte strings and UTF-16 text.
//
// Both directions are total: a malformed sequence (a stray continuation
// byte, a truncated or overlong sequence, an encoded surrogate, a value above
// U+10FFFF, an unpaired surrogate unit) becomes U+FFFD instead of failing,
// because the texts converted here come from command lines and the network.
#pragma once

#include <string>
#include <string_view>

namespace marquo {

std::u16string Utf8ToUtf16(std::string_view aText);
std::string Utf16ToUtf8(std::u16string_view aText);

// True when aText is well-formed UTF-8: no stray or missing continuation
// byte, no overlong form, no encoded surrogate and nothing above U+10FFFF.
// For input that must be refused rather than repaired.
bool IsValidUtf8(std::string_view aText);

} // namespace marquo

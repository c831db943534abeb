#include "bridge/bridge_platform.hpp"

#include <langinfo.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstring>
#include <string>

#include "common/windows1252.hpp"

namespace marquo {

const std::u16string_view kPathSeparator = u"/";
const std::u16string_view kBatchExtension = u".sh";

namespace {

// The user's character-type locale, read once. Without a UTF-8 locale
// (LANG unset, or a legacy code set) wide-character case mapping covers
// ASCII only, so the Unicode one of C.UTF-8 is taken instead.
locale_t CaseLocale() {
  static const locale_t locale = [] {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user && std::strcmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0)
      return user;
    if (user)
      freelocale(user);
    locale_t fallback = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return fallback ? fallback : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

// One unit lower-cased in the case locale. Surrogates are halves of
// characters outside the BMP and stay as they are; so does any unit whose
// lower case would not fit one unit.
char16_t LowerUnit(char16_t aUnit, locale_t aLocale) {
  if (aUnit >= 0xD800 && aUnit <= 0xDFFF)
    return aUnit;
  const wint_t mapped = aLocale ? towlower_l(aUnit, aLocale) : towlower(aUnit);
  if (mapped < 0x10000 && !(mapped >= 0xD800 && mapped <= 0xDFFF))
    return static_cast<char16_t>(mapped);
  return aUnit;
}

// The case locale's lower case of each ASCII unit, asked once: the text the
// bridge lower-cases is mostly ASCII, and a table lookup is far cheaper
// than a call into the locale. The table comes from the locale itself, so a
// locale that maps an ASCII letter elsewhere (Turkish I) keeps doing so.
const std::array<char16_t, 0x80> &AsciiLowerCase() {
  static const std::array<char16_t, 0x80> table = [] {
    const locale_t locale = CaseLocale();
    std::array<char16_t, 0x80> lower{};
    for (char16_t unit = 0; unit < 0x80; ++unit)
      lower[unit] = LowerUnit(unit, locale);
    return lower;
  }();
  return table;
}

} // namespace

std::u16string LinguisticLowerCase(std::u16string_view aText) {
  const std::array<char16_t, 0x80> &ascii = AsciiLowerCase();
  std::u16string lower(aText);
  for (char16_t &unit : lower)
    unit = unit < 0x80 ? ascii[unit] : LowerUnit(unit, CaseLocale());
  return lower;
}

std::u16string AnsiToText(std::string_view aPayload) { return Windows1252ToUtf16(aPayload); }

} // namespace marquo

/*
 * Reads the user's short-date and time patterns once, when the clock is made, and keeps them in
 * TFormats, with fixed patterns as the fallback when a pattern cannot be read. Now formats the
 * current local time with those stored patterns and passes both texts, together with the midnight
 * test, to ComposeTimeStamp.
 */
#include "bridge/time_stamp.hpp"

#include <windows.h>

#include <string>

namespace marquo {

struct TRegionalClock::TFormats {
  std::wstring date;
  std::wstring time;
};

namespace {

// GetLocaleInfoEx counts the terminating null, so the text is length - 1 units long; a failure (0)
// or an empty pattern (1) gives aFallback instead.
std::wstring LocaleText(LCTYPE aType, const wchar_t *aFallback) {
  wchar_t buffer[128];
  const int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, aType, buffer, 128);
  return length > 1 ? std::wstring(buffer, static_cast<std::size_t>(length - 1))
                    : std::wstring(aFallback);
}

std::u16string ToText(const std::wstring &aText) { return {aText.begin(), aText.end()}; }

} // namespace

TRegionalClock::TRegionalClock() : FFormats(std::make_unique<TFormats>()) {
  FFormats->date = LocaleText(LOCALE_SSHORTDATE, L"M/d/yyyy");
  FFormats->time = LocaleText(LOCALE_STIMEFORMAT, L"h:mm:ss tt");
}

TRegionalClock::~TRegionalClock() = default;

std::u16string TRegionalClock::Now() const {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t date[128] = {};
  wchar_t time[128] = {};
  // The patterns read at start are applied as given, so a change of the
  // regional settings while the program runs does not change the log.
  if (GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &now, FFormats->date.c_str(), date, 128,
                      nullptr) == 0)
    date[0] = 0;
  if (GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &now, FFormats->time.c_str(), time, 128) == 0)
    time[0] = 0;
  // Only the first millisecond of the day counts as midnight; 00:00:00.001 is written with its
  // time.
  const bool midnight =
      now.wHour == 0 && now.wMinute == 0 && now.wSecond == 0 && now.wMilliseconds == 0;
  return ComposeTimeStamp(ToText(date), ToText(time), midnight);
}

} // namespace marquo

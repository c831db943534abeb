#include "bridge/time_stamp.hpp"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <string>

#include "common/utf.hpp"

namespace marquo {

struct TRegionalClock::TFormats {
  locale_t locale = nullptr;
  std::string date;
  std::string time;
};

TRegionalClock::TRegionalClock() : FFormats(std::make_unique<TFormats>()) {
  // The user's own LC_TIME, from the environment; a locale that is not
  // installed falls back to the C locale's formats.
  FFormats->locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (FFormats->locale == static_cast<locale_t>(0))
    FFormats->locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  FFormats->date = nl_langinfo_l(D_FMT, FFormats->locale);
  FFormats->time = nl_langinfo_l(T_FMT, FFormats->locale);
}

TRegionalClock::~TRegionalClock() {
  if (FFormats->locale != static_cast<locale_t>(0))
    freelocale(FFormats->locale);
}

namespace {

std::string Format(const std::string &aPattern, const tm &aTime, locale_t aLocale) {
  // A pattern may legitimately give empty text, which strftime cannot tell
  // from a buffer that is too small; a generous buffer settles it.
  char buffer[256];
  const std::size_t length = strftime_l(buffer, sizeof buffer, aPattern.c_str(), &aTime, aLocale);
  return std::string(buffer, length);
}

} // namespace

std::u16string TRegionalClock::Now() const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  const bool midnight =
      local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && now.tv_nsec < 1000000;
  return ComposeTimeStamp(Utf8ToUtf16(Format(FFormats->date, local, FFormats->locale)),
                          Utf8ToUtf16(Format(FFormats->time, local, FFormats->locale)), midnight);
}

} // namespace marquo

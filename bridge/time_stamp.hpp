// The time stamp that begins the activity log's stamped lines: the current
// local date and time in the user's regional formats, read once when the
// clock is made, as the short date, a blank and the long time. At exactly
// midnight (00:00:00.000) only the date is written.
//
// Windows: the user's LOCALE_SSHORTDATE and LOCALE_STIMEFORMAT patterns,
// applied with GetDateFormatEx and GetTimeFormatEx. POSIX: the D_FMT and
// T_FMT patterns of the user's LC_TIME locale, applied with strftime.
#pragma once

#include <memory>
#include <string>

namespace marquo {

// The midnight rule, kept apart from the platform so that it can be tested
// on any clock reading.
std::u16string ComposeTimeStamp(const std::u16string &aDate, const std::u16string &aTime,
                                bool anExactlyMidnight);

class TRegionalClock {
public:
  // Reads the regional formats; later changes to them are not seen.
  TRegionalClock();
  ~TRegionalClock();
  TRegionalClock(const TRegionalClock &) = delete;
  TRegionalClock &operator=(const TRegionalClock &) = delete;

  // The stamp for the current local time.
  std::u16string Now() const;

private:
  struct TFormats;
  std::unique_ptr<TFormats> FFormats;
};

} // namespace marquo

#include "bridge/time_stamp.hpp"

namespace marquo {

std::u16string ComposeTimeStamp(const std::u16string &aDate, const std::u16string &aTime,
                                bool anExactlyMidnight) {
  // A local time of exactly midnight is a pure date, and a pure date is
  // written without its time.
  if (anExactlyMidnight)
    return aDate;
  return aDate + u' ' + aTime;
}

} // namespace marquo

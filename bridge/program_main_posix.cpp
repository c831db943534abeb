#include <signal.h>

#include <clocale>

#include "bridge/main_window_view.hpp"
#include "common/standard_descriptors_posix.hpp"

int main() {
  marquo::OpenClosedStandardDescriptors();
  // The user's locale decides the time stamp's formats and the lower-casing
  // of the phrases.
  std::setlocale(LC_ALL, "");
  // A reader of the standard output that goes away must not end the bridge.
  signal(SIGPIPE, SIG_IGN);
  return marquo::RunMarquoGoogInt();
}

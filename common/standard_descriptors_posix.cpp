#include "common/standard_descriptors_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace marquo {

void OpenClosedStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // open takes the lowest free number, which is this one: the ones below
    // it are open by now.
    if (open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY) != descriptor)
      _exit(127);
  }
}

} // namespace marquo

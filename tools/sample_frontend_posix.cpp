// The POSIX marquo-frontend: binds the control endpoint, the Unix-domain
// datagram socket the bridge sends its requests to, and prints a line per
// datagram until SIGINT or SIGTERM; the socket file is removed at the end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/frontend_port.hpp"
#include "common/utf.hpp"
#include "tools/probe_stop.hpp"
#include "tools/sample_frontend.hpp"

namespace {

using namespace marquo;

// The largest datagram read whole. The bridge's longest request is a search
// text from a payload it accepts, far below this; the system's own limit on
// a datagram's size is lower still unless raised by hand.
constexpr std::size_t kLargestDatagram = 4 * 1024 * 1024;
// How often a stop signal is looked for while no datagram comes.
constexpr int kStopCheckMilliseconds = 100;

// Closes the socket when the program leaves by any path.
struct TSocket {
  int fd = -1;
  ~TSocket() {
    if (fd >= 0)
      close(fd);
  }
};

std::string SystemError(const std::string &aWhat) { return aWhat + ": " + std::strerror(errno); }

// Makes aPath free for binding: nothing there, or a socket file that a
// frontend left behind (nothing answers on it), which is removed. Empty on
// success, otherwise why the path cannot be taken; another listener there
// is never disturbed.
std::string ClaimPath(const std::string &aPath, const sockaddr_un &anAddress) {
  struct stat info {};
  if (lstat(aPath.c_str(), &info) != 0)
    return errno == ENOENT ? std::string() : SystemError(aPath);
  if (!S_ISSOCK(info.st_mode))
    return aPath + " exists and is not a socket";
  TSocket probe;
  probe.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe.fd < 0)
    return SystemError("socket");
  if (connect(probe.fd, reinterpret_cast<const sockaddr *>(&anAddress), sizeof anAddress) == 0)
    return "another frontend listens at " + aPath;
  if (errno != ECONNREFUSED)
    return SystemError(aPath);
  if (unlink(aPath.c_str()) != 0 && errno != ENOENT)
    return SystemError("cannot remove the stale " + aPath);
  return {};
}

int Run(const TFrontendOptions &anOptions) {
  TFrontendOutput output;
  if (!output.Open(anOptions.outFile))
    return FrontendFailure("cannot open " + Utf16ToUtf8(*anOptions.outFile));

  const std::string path = ControlEndpointPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return FrontendFailure(path + " is too long for a socket address");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  CatchStopSignals();
  if (const std::string refusal = ClaimPath(path, address); !refusal.empty())
    return FrontendFailure(refusal);
  TSocket listener;
  listener.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0)
    return FrontendFailure(SystemError("socket"));
  if (bind(listener.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return FrontendFailure(SystemError(path));
  // What was bound, so that only this socket file is removed at the end,
  // never one that replaced it.
  struct stat bound {};
  lstat(path.c_str(), &bound);

  output.Line("listening");
  std::vector<char> buffer(kLargestDatagram);
  while (!StopSignalled()) {
    pollfd watch{listener.fd, POLLIN, 0};
    // A signal cuts the wait short (no SA_RESTART), so it is seen at once.
    if (poll(&watch, 1, kStopCheckMilliseconds) <= 0)
      continue;
    // MSG_TRUNC makes the result the datagram's real length, so one that
    // did not fit is known as such.
    const ssize_t length =
        recv(listener.fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0)
      continue;
    if (static_cast<std::size_t>(length) > buffer.size())
      output.Line("other truncated " + std::to_string(length));
    else
      output.Line(DatagramLine(std::string_view(buffer.data(), static_cast<std::size_t>(length))));
  }

  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
    unlink(path.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(Utf8ToUtf16(argv[i]));
  return FrontendMain(args, Run);
}

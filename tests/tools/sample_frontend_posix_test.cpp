// The POSIX marquo-frontend and the socket file of its control endpoint.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "bridge/frontend_port.hpp"
#include "tests/tools/frontend_process.hpp"

namespace marquo {
namespace {

namespace fs = std::filesystem;

// Leaves a socket file at aPath with nothing listening on it, as a frontend
// that was killed does.
void LeaveStaleSocket(const std::string &aPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(aPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, aPath.c_str(), aPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  close(fd);
}

TEST(PosixSampleFrontend, TakesOverAStaleSocketFileAndRemovesItsOwnAtTheEnd) {
  TFrontendPlace place;
  const std::string path = ControlEndpointPath();
  LeaveStaleSocket(path);
  TFrontendProcess frontend(place.Folder() / "lines.txt");
  ASSERT_TRUE(frontend.WaitForLines(1));
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  port->PostFunctionCode(port->FindControlWindow(), 5);
  ASSERT_TRUE(frontend.WaitForLines(2));
  EXPECT_EQ(frontend.Lines()[1], "function 5");
  EXPECT_EQ(frontend.Stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(PosixSampleFrontend, LeavesAFileThatIsNoSocketAlone) {
  TFrontendPlace place;
  const std::string path = ControlEndpointPath();
  std::ofstream(path) << "keep";
  TFrontendProcess frontend(place.Folder() / "lines.txt");
  EXPECT_EQ(frontend.Wait(), 1);
  std::ifstream file(path);
  std::string text;
  file >> text;
  EXPECT_EQ(text, "keep");
}

} // namespace
} // namespace marquo

#include "bridge/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf.hpp"

namespace marquo {

namespace {

class TFolderLock : public TInstanceClaim {
public:
  explicit TFolderLock(int aFd) : FFd(aFd) {}
  ~TFolderLock() override {
    if (FFd >= 0)
      close(FFd);
  }
  TFolderLock(const TFolderLock &) = delete;
  TFolderLock &operator=(const TFolderLock &) = delete;

  void SetMainWindow(std::uintptr_t) override {}

private:
  int FFd;
};

} // namespace

std::unique_ptr<TInstanceClaim> ClaimProgramFolder(const std::u16string &aProgramFolder) {
  // The lock sits on the folder itself, so no lock file is left behind and
  // a copy that was killed holds nothing: the system drops the lock with
  // the process's descriptors.
  const std::string folder = aProgramFolder.empty() ? "." : Utf16ToUtf8(aProgramFolder);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::make_unique<TFolderLock>(-1);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK)
      return nullptr;
    return std::make_unique<TFolderLock>(-1);
  }
  return std::make_unique<TFolderLock>(fd);
}

} // namespace marquo

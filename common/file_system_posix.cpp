#include "common/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/utf.hpp"

namespace marquo {

std::u16string ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return {};
    // readlink cuts the path to the buffer without saying so; a path that
    // fills it exactly may have been cut, so grow and ask again.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return Utf8ToUtf16(buffer);
    }
    if (buffer.size() >= 65536)
      return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string ProgramFolder() {
  const std::u16string path = ExecutablePath();
  const auto separator = path.rfind(u'/');
  return separator == std::u16string::npos ? std::u16string() : path.substr(0, separator + 1);
}

bool FileExists(const std::u16string &aFileName) {
  // stat follows links, so a link counts when its target is a file.
  struct stat status {};
  return stat(Utf16ToUtf8(aFileName).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::uint64_t> FileSize(const std::u16string &aFileName) {
  struct stat status {};
  if (stat(Utf16ToUtf8(aFileName).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool RemoveFile(const std::u16string &aFileName) {
  return unlink(Utf16ToUtf8(aFileName).c_str()) == 0;
}

} // namespace marquo

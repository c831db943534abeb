#include "common/file_system.hpp"

#include <windows.h>

#include <vector>

namespace marquo {

std::u16string ExecutablePath() {
  // GetModuleFileNameW cuts the path to the buffer and says so only by
  // filling it; grow until the path fits (long paths exceed MAX_PATH).
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return {};
    if (length < buffer.size())
      return std::u16string(reinterpret_cast<const char16_t *>(buffer.data()), length);
    if (buffer.size() >= 32768)
      return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string ProgramFolder() {
  const std::u16string path = ExecutablePath();
  // Cut after the last "\" or ":", so the folder keeps its separator.
  const auto separator = path.find_last_of(u"\\:");
  return separator == std::u16string::npos ? std::u16string() : path.substr(0, separator + 1);
}

bool FileExists(const std::u16string &aFileName) {
  const auto name = reinterpret_cast<const wchar_t *>(aFileName.c_str());
  const DWORD attributes = GetFileAttributesW(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return true;
  // The attributes of a link are its own; it counts when its target can be
  // opened as a file (opening a folder this way fails).
  const HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(file);
  return true;
}

std::optional<std::uint64_t> FileSize(const std::u16string &aFileName) {
  // Opened, rather than asked for its attributes, so that a link gives the
  // size of its target.
  const HANDLE file =
      CreateFileW(reinterpret_cast<const wchar_t *>(aFileName.c_str()), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(file, &information) &&
                     !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(file);
  if (!known)
    return std::nullopt;
  return (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
}

bool RemoveFile(const std::u16string &aFileName) {
  return DeleteFileW(reinterpret_cast<const wchar_t *>(aFileName.c_str())) != 0;
}

} // namespace marquo

// The questions the program asks of the file system: where the running
// program is, whether a file exists and how large it is; and the removal of
// a file. Implemented per platform in
// file_system_win32.cpp and file_system_posix.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marquo {

// The full path of the running executable; empty text when the platform
// cannot tell.
std::u16string ExecutablePath();

// The program folder: the folder of the running executable, with its
// trailing path separator ("\" on Windows, "/" on POSIX); empty text when the
// platform cannot tell, which makes names relative to the current folder.
std::u16string ProgramFolder();

// True when aFileName names an existing file. A folder does not count; a
// link counts when its target is a file that can be opened.
bool FileExists(const std::u16string &aFileName);

// The size in bytes of the file aFileName names (a link's target), without
// reading it; none when it is no file or cannot be examined.
std::optional<std::uint64_t> FileSize(const std::u16string &aFileName);

// Removes the file aFileName names (a link itself, not its target); false
// when it could not be removed.
bool RemoveFile(const std::u16string &aFileName);

} // namespace marquo

/*
 * Turns a Windows error code into the system's message in UTF-8, with the code in hex appended, or
 * into the bare hex code when the system has no message.
 */
#include "common/system_error_win32.hpp"

#include <cstdio>
#include <cwctype>

#include "common/utf.hpp"

namespace marquo {
namespace {

std::string Hex32(DWORD aCode) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(aCode));
  return text;
}

} // namespace

std::string SystemErrorText(DWORD aCode) {
  wchar_t *buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, aCode, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text;
  if (length && buffer)
    text.assign(buffer, length);
  // The system allocated this buffer, so it is freed here whether or not any text was taken from
  // it.
  if (buffer)
    LocalFree(buffer);
  // Trailing blanks, line breaks and full stops are all removed, so "Access denied.\r\n" becomes
  // "Access denied".
  while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.'))
    text.pop_back();
  if (text.empty())
    return "error " + Hex32(aCode);
  return Utf16ToUtf8(std::u16string(text.begin(), text.end())) + " (" + Hex32(aCode) + ")";
}

} // namespace marquo

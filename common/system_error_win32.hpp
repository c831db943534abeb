// The system's own words for a Windows error code.
#pragma once

#include <windows.h>

#include <string>

namespace marquo {

// The system's message for aCode (a Win32 error or an HRESULT), UTF-8,
// without the line break and full stop FormatMessage ends it with, followed
// by the code in hex: "Access denied (0x00000005)". A code the system has no
// words for reads "error 0x88890010".
std::string SystemErrorText(DWORD aCode);

} // namespace marquo

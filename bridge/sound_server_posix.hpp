// The master volume on POSIX: the default sink of the user's
// PulseAudio-compatible sound server, through the server's client library.
//
// The library is loaded with dlopen when the first volume command comes,
// not linked: it brings some 26 libraries with it (D-Bus, systemd, X11,
// codecs), which an idle bridge would otherwise keep mapped for nothing.
// Once loaded it stays loaded.
#pragma once

#include <string>

namespace marquo {

// The client library SetMasterVolume loads: Debian's libpulse0.
inline constexpr const char *kPulseLibraryName = "libpulse.so.0";

// SetMasterVolume with the client library named aLibrary. A library that
// cannot be loaded, or lacks a function the change needs, is the change's
// failure: "no sound server: the sound library NAME cannot be loaded
// (REASON)".
std::u16string SetMasterVolumeFrom(const char *aLibrary, int aPercent);

} // namespace marquo

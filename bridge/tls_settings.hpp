// The TLS keys of the settings file: CAFile, CertFile, KeyFile and
// CertPassword in the window's section. They have no field in the window,
// so Save Settings never writes them and leaves them as the owner typed
// them; a file without them gives a TLS connection the system's trusted
// roots and no client certificate.
#pragma once

#include <string>
#include <string_view>

#include "net/tls_engine.hpp"

namespace marquo {

inline constexpr std::u16string_view kCAFileKey = u"CAFile";
inline constexpr std::u16string_view kCertFileKey = u"CertFile";
inline constexpr std::u16string_view kKeyFileKey = u"KeyFile";
inline constexpr std::u16string_view kCertPasswordKey = u"CertPassword";

// The keys of aSettingsFile, each path made absolute against aFolder (with
// its trailing separator) when it is relative.
TTlsOptions ReadTlsSettings(const std::u16string &aSettingsFile, const std::u16string &aFolder);

// aPath as it stands when it is absolute ("/x", "\x", "C:\x", "\\server\x"),
// otherwise aFolder + aPath; empty stays empty.
std::u16string PathFromFolder(const std::u16string &aPath, const std::u16string &aFolder);

} // namespace marquo

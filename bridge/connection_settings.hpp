// The connection's keys of the settings file that have no field in the
// window, in the window's section: the TLS keys CAFile, CertFile, KeyFile
// and CertPassword, and Protocol. Save Settings never writes them and
// leaves them as the owner typed them; a file without them gives a TLS
// connection the system's trusted roots and no client certificate, and
// the client the automatic choice of protocol version.
#pragma once

#include <string>
#include <string_view>

#include "mqtt/mqtt_client.hpp"
#include "net/tls_engine.hpp"

namespace marquo {

inline constexpr std::u16string_view kCAFileKey = u"CAFile";
inline constexpr std::u16string_view kCertFileKey = u"CertFile";
inline constexpr std::u16string_view kKeyFileKey = u"KeyFile";
inline constexpr std::u16string_view kCertPasswordKey = u"CertPassword";
inline constexpr std::u16string_view kProtocolKey = u"Protocol";

// The keys of aSettingsFile, each path made absolute against aFolder (with
// its trailing separator) when it is relative.
TTlsOptions ReadTlsSettings(const std::u16string &aSettingsFile, const std::u16string &aFolder);

// The Protocol key of aSettingsFile ("3.1", "3.1.1" or "auto").
TMQTTProtocol ReadProtocolSetting(const std::u16string &aSettingsFile);

// aPath as it stands when it is absolute ("/x", "\x", "C:\x", "\\server\x"),
// otherwise aFolder + aPath; empty stays empty.
std::u16string PathFromFolder(const std::u16string &aPath, const std::u16string &aFolder);

} // namespace marquo

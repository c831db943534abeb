/*
 * Reads the TLS file paths, the certificate password and the protocol choice from the window's
 * section of the settings file, turning each relative path into one under aFolder. A path counts
 * as absolute when it starts with a slash or backslash, or with an ASCII drive letter and a colon.
 */
#include "bridge/connection_settings.hpp"

#include "bridge/main_window.hpp"
#include "common/utf.hpp"
#include "settings/ini_file.hpp"

namespace marquo {

std::u16string PathFromFolder(const std::u16string &aPath, const std::u16string &aFolder) {
  if (aPath.empty())
    return aPath;
  const bool rooted = aPath[0] == u'/' || aPath[0] == u'\\';
  // Only an ASCII letter followed by a colon makes a drive, so "C:x" is kept as it stands too.
  const bool drive =
      aPath.size() >= 2 && aPath[1] == u':' &&
      ((aPath[0] >= u'A' && aPath[0] <= u'Z') || (aPath[0] >= u'a' && aPath[0] <= u'z'));
  return rooted || drive ? aPath : aFolder + aPath;
}

TTlsOptions ReadTlsSettings(const std::u16string &aSettingsFile, const std::u16string &aFolder) {
  const TIniFile file(aSettingsFile);
  const auto path = [&](std::u16string_view aKey) {
    return Utf16ToUtf8(PathFromFolder(file.ReadString(kMainWindowCaption, aKey, u""), aFolder));
  };
  TTlsOptions options;
  options.CAFile = path(kCAFileKey);
  options.CertFile = path(kCertFileKey);
  options.KeyFile = path(kKeyFileKey);
  // The password is no path, so it skips PathFromFolder; a missing key gives empty text.
  options.CertPassword = Utf16ToUtf8(file.ReadString(kMainWindowCaption, kCertPasswordKey, u""));
  return options;
}

TMQTTProtocol ReadProtocolSetting(const std::u16string &aSettingsFile) {
  return ParseProtocol(TIniFile(aSettingsFile).ReadString(kMainWindowCaption, kProtocolKey, u""));
}

} // namespace marquo

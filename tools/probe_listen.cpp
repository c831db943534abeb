// marquo-probe listen [SETTINGS-FILE]: the bridge's connection and command
// handling with nothing carried out. It connects the way the bridge does,
// with the host, port, user name, password and topic of a settings file, and
// for every message that arrives prints the activity-log lines the bridge
// would write and what it would do, in the form of resolve, with the user's
// own phrase lists. It runs until a stop signal.
#include <array>
#include <optional>
#include <string>

#include "bridge/bridge_platform.hpp"
#include "bridge/connection_settings.hpp"
#include "bridge/local_system.hpp"
#include "bridge/main_window.hpp"
#include "bridge/phrase_lists.hpp"
#include "bridge/time_stamp.hpp"
#include "common/file_system.hpp"
#include "common/utf.hpp"
#include "settings/ini_file.hpp"
#include "tools/probe_commands.hpp"
#include "tools/probe_handling.hpp"
#include "tools/probe_session.hpp"
#include "tools/probe_tls.hpp"

namespace marquo {
namespace {

// What the bridge connects with and resolves phrases against: the window's
// fields as the settings file leaves them, each missing key giving the value
// a new window shows.
struct TListenSettings : TPhraseLists {
  std::u16string host;
  std::int32_t port = kDefaultBrokerPort;
  std::u16string user;
  std::u16string password;
  std::u16string topic;
  std::array<std::u16string, kPhraseLists.size()> lists;

  std::u16string ListText(TPhraseList aList) override {
    return lists[static_cast<std::size_t>(aList)];
  }
};

TListenSettings ReadListenSettings(const std::u16string &aFileName) {
  const TIniFile file(aFileName);
  const auto read = [&](std::u16string_view aKey, std::u16string_view aDefault) {
    return file.ReadString(kMainWindowCaption, aKey, aDefault);
  };
  TListenSettings settings;
  settings.host = read(u"HostEdit", kDefaultBrokerHost);
  settings.port = TMarquoGoogInt::PortFromText(read(u"PortEdit", u"1883"));
  settings.user = read(u"UserEdit", u"");
  settings.password = read(u"PassEdit", u"");
  settings.topic = read(u"SubEdit", kDefaultTopic);
  for (const TPhraseListInfo &info : kPhraseLists)
    settings.lists[static_cast<std::size_t>(info.list)] = read(info.field, info.defaultText);
  return settings;
}

} // namespace

int ProbeListen(const ProbeArgs &anArgs, ProbeOutput &anOutput) {
  TProbeConnection tlsOptions;
  std::optional<std::u16string> named;
  for (std::size_t i = 0; i < anArgs.size(); ++i) {
    bool bad = false;
    if (TakeConnectionOption(anArgs, i, tlsOptions, bad)) {
      if (bad)
        return kProbeBadArguments;
    } else if (named || anArgs[i].empty()) {
      return kProbeBadArguments;
    } else {
      named = anArgs[i];
    }
  }
  const std::u16string fileName =
      named ? AbsoluteFileName(*named) : ProgramFolder() + std::u16string(kSettingsFileName);
  // Relative paths in the file are the bridge's, taken from its program
  // folder, which is the folder the settings file is in.
  const std::u16string folder = fileName.substr(0, fileName.find_last_of(u"\\/") + 1);
  const TTlsOptions tls = tlsOptions.Over(ReadTlsSettings(fileName, folder));
  if (!CheckTlsFiles(tls, anOutput))
    return kProbeUnusableFile;
  const auto line = [&anOutput](const std::u16string &aLine) {
    WriteProbeLine(anOutput, Utf16ToUtf8(aLine));
  };

  if (!FileExists(fileName))
    line(u"no settings file " + fileName + u": the window's defaults apply");
  TListenSettings settings = ReadListenSettings(fileName);
  if (settings.user.empty())
    line(u"the user name is empty: the bridge itself would not connect");

  TProbeSession session(anOutput);
  TMQTTClient &client = session.Client();
  // The bridge's window sets up its client this way; the rest are the
  // client's defaults.
  client.SetHost(settings.host);
  client.SetPort(settings.port);
  client.SetUsername(Utf16ToUtf8(settings.user));
  client.SetPassword(Utf16ToUtf8(settings.password));
  client.SetClean(true);
  client.SetTlsOptions(tls);
  client.SetForceTls(tlsOptions.Force);
  client.SetProtocol(tlsOptions.Protocol.value_or(ReadProtocolSetting(fileName)));

  const std::unique_ptr<TLocalSystem> system = CreateLocalSystem();
  // The bridge's own clock, so the stamps read as the bridge's log shows them.
  const TRegionalClock clock;
  client.OnMon = [&](TComponent &, const std::u16string &aStr) {
    // As the bridge's log shows it: text from the network, a certificate's
    // subject say, cannot start a line of its own.
    line(clock.Now() + u" :" + LogLineText(aStr));
    WriteRefusedChain(client, Utf16ToUtf8(aStr), anOutput);
  };
  client.OnOnline = [&](TComponent &) {
    line(u"now online:");
    // As the bridge does, on every accepted connection, so the subscription
    // is renewed after a reconnection.
    client.Subscribe(Utf16ToUtf8(settings.topic), TMQTTQOSType::qtAT_MOST_ONCE);
  };
  client.OnMsg = [&](TComponent &, std::string_view aTopic, std::string_view aMessage,
                     TMQTTQOSType aQos, bool aRetained) {
    const TProbeMessage message{aTopic, aMessage, static_cast<int>(aQos), aRetained,
                                settings.topic};
    for (const std::string &text : ResolveMessage(message, settings, *system, true, clock.Now()))
      WriteProbeLine(anOutput, text);
  };

  session.Run(std::nullopt);
  return 0;
}

} // namespace marquo

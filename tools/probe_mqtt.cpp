// marquo-probe mqtt: the program's own MQTT client on the command line, the
// way one tries a broker with the broker's own tools. It prints one line per
// event as it happens and ends after a number of messages, a number of
// seconds or a stop signal, saying goodbye to the broker first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.hpp"
#include "tools/probe_commands.hpp"
#include "tools/probe_session.hpp"
#include "tools/probe_text.hpp"
#include "tools/probe_tls.hpp"

namespace marquo {
namespace {

// One message from --pub or --will. ParseOptions refuses an empty Topic and keeps Qos within 0 to
// 2, while Message may be empty.
struct TPublication {
  std::string Topic;
  std::string Message;
  TMQTTQOSType Qos = TMQTTQOSType::qtAT_MOST_ONCE;
  bool Retain = false;
};

// Options the command line leaves out keep these values. Count and Seconds left empty mean no
// limit on messages or time.
struct TMqttOptions {
  std::u16string Host = u"127.0.0.1";
  std::int32_t Port = 1883;
  std::string User;
  std::string Password;
  std::string ClientID;
  std::uint16_t KeepAlive = 10;
  bool Clean = true;
  std::optional<TPublication> Will;
  std::vector<std::pair<std::string, TMQTTQOSType>> Subscriptions;
  std::vector<TPublication> Publications;
  std::optional<std::uint64_t> Count;
  std::optional<std::uint64_t> Seconds;
  TProbeConnection Tls;
};

// A decimal number from aMin to aMax, nothing else.
std::optional<std::uint64_t> Number(const std::u16string &aText, std::uint64_t aMin,
                                    std::uint64_t aMax) {
  // No 19-digit number can overflow the uint64 accumulation, so longer text is refused outright.
  // Leading zeros pass ("0080" is 80), while a sign or any other character fails. For --port,
  // "65536" parses but is above aMax and is refused.
  if (aText.empty() || aText.size() > 19)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char16_t c : aText) {
    if (c < u'0' || c > u'9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (value < aMin || value > aMax)
    return std::nullopt;
  return value;
}

constexpr std::uint64_t kHighestQos = 2;

std::optional<TMqttOptions> ParseOptions(const ProbeArgs &anArgs) {
  TMqttOptions options;
  std::size_t i = 0;
  // The next n arguments of the current option, or false when they are
  // missing.
  const auto take = [&](std::size_t n) { return i + n < anArgs.size(); };
  for (; i < anArgs.size(); ++i) {
    const std::u16string &option = anArgs[i];
    bool bad = false;
    // The shared connection options are tried first, and bad marks one that was recognised but
    // malformed.
    if (TakeConnectionOption(anArgs, i, options.Tls, bad)) {
      if (bad)
        return std::nullopt;
    } else if (option == u"--host" && take(1)) {
      options.Host = anArgs[++i];
    } else if (option == u"--port" && take(1)) {
      const auto port = Number(anArgs[++i], 1, 65535);
      if (!port)
        return std::nullopt;
      options.Port = static_cast<std::int32_t>(*port);
    } else if (option == u"--user" && take(1)) {
      options.User = Utf16ToUtf8(anArgs[++i]);
    } else if (option == u"--password" && take(1)) {
      options.Password = Utf16ToUtf8(anArgs[++i]);
    } else if (option == u"--id" && take(1)) {
      options.ClientID = Utf16ToUtf8(anArgs[++i]);
    } else if (option == u"--keepalive" && take(1)) {
      const auto seconds = Number(anArgs[++i], 0, 65535);
      if (!seconds)
        return std::nullopt;
      options.KeepAlive = static_cast<std::uint16_t>(*seconds);
    } else if (option == u"--no-clean") {
      options.Clean = false;
    } else if ((option == u"--will" || option == u"--pub") && take(4)) {
      const auto qos = Number(anArgs[i + 3], 0, kHighestQos);
      const auto retain = Number(anArgs[i + 4], 0, 1);
      if (!qos || !retain)
        return std::nullopt;
      TPublication publication{Utf16ToUtf8(anArgs[i + 1]), Utf16ToUtf8(anArgs[i + 2]),
                               static_cast<TMQTTQOSType>(*qos), *retain == 1};
      if (publication.Topic.empty())
        return std::nullopt;
      if (option == u"--will")
        options.Will = std::move(publication);
      else
        options.Publications.push_back(std::move(publication));
      // This skips the four values, and the loop's ++i then steps past them to the next option.
      i += 4;
    } else if (option == u"--sub" && take(2)) {
      const auto qos = Number(anArgs[i + 2], 0, kHighestQos);
      if (!qos || anArgs[i + 1].empty())
        return std::nullopt;
      options.Subscriptions.emplace_back(Utf16ToUtf8(anArgs[i + 1]),
                                         static_cast<TMQTTQOSType>(*qos));
      i += 2;
    } else if (option == u"--count" && take(1)) {
      // The range is 1 to UINT64_MAX / 2, so --count 0 is refused.
      options.Count = Number(anArgs[++i], 1, UINT64_MAX / 2);
      if (!options.Count)
        return std::nullopt;
    } else if (option == u"--seconds" && take(1)) {
      options.Seconds = Number(anArgs[++i], 0, 100'000'000);
      if (!options.Seconds)
        return std::nullopt;
    } else {
      // Both an unknown option and a known one without enough arguments after it end up here and
      // fail the whole parse.
      return std::nullopt;
    }
  }
  return options;
}

} // namespace

int ProbeMqtt(const ProbeArgs &anArgs, ProbeOutput &anOutput) {
  const std::optional<TMqttOptions> parsed = ParseOptions(anArgs);
  if (!parsed)
    return kProbeBadArguments;
  const TMqttOptions &options = *parsed;
  // The command-line options are laid over an empty base, since mqtt reads no settings file.
  const TTlsOptions tls = options.Tls.Over({});
  if (!CheckTlsFiles(tls, anOutput))
    return kProbeUnusableFile;

  const auto line = [&anOutput](const std::string &aLine) { WriteProbeLine(anOutput, aLine); };

  TProbeSession session(anOutput);
  TMQTTClient &client = session.Client();
  client.SetHost(options.Host);
  client.SetPort(options.Port);
  client.SetUsername(options.User);
  client.SetPassword(options.Password);
  client.SetClientID(options.ClientID);
  client.SetKeepAlive(options.KeepAlive);
  client.SetClean(options.Clean);
  client.SetTlsOptions(tls);
  client.SetForceTls(options.Tls.Force);
  // Without --protocol, the client is set to Auto.
  client.SetProtocol(options.Tls.Protocol.value_or(TMQTTProtocol::Auto));
  if (options.Will)
    client.SetWill(options.Will->Topic, options.Will->Message, options.Will->Qos,
                   options.Will->Retain);

  // The handlers below capture both values by reference, and they live until Run returns.
  bool published = false;
  std::uint64_t delivered = 0;
  client.OnMon = [&](TComponent &, const std::u16string &aStr) {
    const std::string text = Utf16ToUtf8(aStr);
    line("mon " + EscapeLineBytes(text));
    WriteRefusedChain(client, text, anOutput);
  };
  client.OnEnableChange = [&](TComponent &) { line(client.Enabled() ? "enabled" : "disabled"); };
  client.OnOffline = [&](TComponent &, bool aGraceful) {
    line(aGraceful ? "offline graceful" : "offline dropped");
  };
  client.OnOnline = [&](TComponent &) {
    line("online");
    // As the bridge does: the subscriptions are asked for on every accepted
    // connection, the publications go once.
    for (const auto &[filter, qos] : options.Subscriptions)
      client.Subscribe(filter, qos);
    // std::exchange returns the old value and sets true. The publications therefore go out on the
    // first online only, while the subscriptions are asked for again after every reconnection.
    if (!std::exchange(published, true))
      for (const TPublication &p : options.Publications)
        client.Publish(p.Topic, p.Message, p.Qos, p.Retain);
  };
  client.OnFailure = [&](TComponent &, std::int32_t aReason, bool &) {
    line("failure " + std::to_string(aReason));
  };
  client.OnMsg = [&](TComponent &, std::string_view aTopic, std::string_view aMessage,
                     TMQTTQOSType aQos, bool aRetained) {
    // The line reads "msg QOS RETAIN TOPIC MESSAGE", for example "msg 1 0 a/b hello" for a QoS 1
    // message that is not retained.
    line("msg " + std::to_string(static_cast<unsigned>(aQos)) + " " + (aRetained ? "1" : "0") +
         " " + EscapeLineBytes(aTopic) + " " + EscapeLineBytes(aMessage));
    // The counter advances only when --count was given, because of the short-circuit. With --count
    // 2, the second message stops the session.
    if (options.Count && ++delivered >= *options.Count)
      session.Stop();
  };

  // Without --seconds, the limit stays empty and the session runs until the count is reached or a
  // stop signal arrives.
  std::optional<LoopDuration> limit;
  if (options.Seconds)
    limit = std::chrono::seconds(*options.Seconds);
  session.Run(limit);
  return 0;
}

} // namespace marquo

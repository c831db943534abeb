/*
 * Resolves one message by running the real TCommandHandler against a TRecordingPlatform and a
 * TRecordingLog, so nothing is carried out. It then turns what those two recorded into printable
 * lines. The log lines come first, followed by one action line per refused launch found in the log
 * and one per action the platform recorded. If there were no actions at all, the single line
 * "none" is added.
 */
#include "tools/probe_handling.hpp"

#include "bridge/command_handler.hpp"
#include "bridge/recording_platform.hpp"
#include "common/file_system.hpp"
#include "common/utf.hpp"

namespace marquo {

std::vector<std::string> ResolveMessage(const TProbeMessage &aMessage, TPhraseLists &aLists,
                                        TLocalSystem &aSystem, bool aFrontendRunning,
                                        const std::u16string &aStamp) {
  // Each log line carries aStamp, so a given stamp and input always produce the same output.
  TRecordingLog log(aStamp);
  TRecordingPlatform platform;
  platform.frontendRunning = aFrontendRunning;
  // Whether a launch batch would run depends on this machine's files.
  platform.fileExists = [&aSystem](const std::u16string &aPath) {
    return aSystem.FileExists(aPath);
  };
  TCommandHandler handler(log, aLists, platform, platform, ProgramFolder());
  // Without a filter, SubscribedFilter is left as the handler sets it.
  if (!aMessage.subscribed.empty())
    handler.SubscribedFilter = [&aMessage] { return aMessage.subscribed; };
  handler.MQTTMsg(aMessage.topic, aMessage.payload, aMessage.qos, aMessage.retained);

  std::vector<std::string> lines;
  std::vector<std::string> actions;
  for (const std::u16string &line : log.lines) {
    lines.push_back(Utf16ToUtf8(line));
    // rfind with position 0 is a starts-with test. Refused launches appear only as log lines, so
    // they become "refused NAME" actions placed ahead of the platform's actions.
    if (line.rfind(kRefusedLaunchLine, 0) == 0)
      actions.push_back("refused " + Utf16ToUtf8(line.substr(kRefusedLaunchLine.size())));
  }
  for (const TRecordedAction &action : platform.actions) {
    switch (action.kind) {
    case TRecordedAction::kSearch:
      actions.push_back("search " + std::to_string(action.number) + ' ' + Utf16ToUtf8(action.text));
      break;
    case TRecordedAction::kFunction:
      actions.push_back("function " + std::to_string(action.number));
      break;
    case TRecordedAction::kVolume:
      actions.push_back("volume " + std::to_string(action.number));
      break;
    case TRecordedAction::kStart:
      // A start of the handler's own custom batch prints as "custom", and any other path prints as
      // "run PATH".
      actions.push_back(action.text == handler.CustomBatchPath()
                            ? std::string("custom")
                            : "run " + Utf16ToUtf8(action.text));
      break;
    }
  }
  // This guarantees the output always ends with at least one action line.
  if (actions.empty())
    actions.push_back("none");
  lines.insert(lines.end(), actions.begin(), actions.end());
  return lines;
}

} // namespace marquo

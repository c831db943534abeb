// libFuzzer target for the whole handling of one message, payload bytes in,
// actions out, as the client hands a message to the window: the size limit,
// the retained rule, both JSON reads, the phrase lists and the dispatch, with
// a frontend and a local system that only record what they were asked.
//
// Besides crashes, leaks, undefined behaviour and runaway memory, it checks
// what the bridge promises whatever arrives: one message carries out at most
// one action; a retained or oversized message carries out none; and a batch
// file that is started is either the custom batch or a file directly inside
// the launch folder, so no payload can run anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/bridge_platform.hpp"
#include "bridge/command_handler.hpp"
#include "bridge/phrase_lists.hpp"
#include "bridge/recording_platform.hpp"

namespace {

using marquo::TRecordedAction;

const std::u16string kFolder = std::u16string(u"/cabinet/bridge") +
                               std::u16string(marquo::kPathSeparator);

// True when aPath is launch/NAME plus the batch extension in the program
// folder, NAME holding no separator, drive colon or control character.
bool IsInsideLaunchFolder(const std::u16string &aPath) {
  const std::u16string prefix =
      kFolder + u"launch" + std::u16string(marquo::kPathSeparator);
  const std::u16string_view extension = marquo::kBatchExtension;
  if (aPath.size() < prefix.size() + extension.size() || aPath.compare(0, prefix.size(), prefix) != 0 ||
      aPath.compare(aPath.size() - extension.size(), extension.size(), extension) != 0)
    return false;
  const std::u16string_view name =
      std::u16string_view(aPath).substr(prefix.size(), aPath.size() - prefix.size() - extension.size());
  for (const char16_t unit : name)
    if (unit == u'/' || unit == u'\\' || unit == u':' || unit < 0x20)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *aData, std::size_t aSize) {
  if (aSize == 0)
    return 0;
  // The first byte chooses the circumstances: the retain flag, whether the
  // frontend is running, whether the batch files exist. The rest is the
  // payload exactly as the broker would deliver it.
  const bool retained = (aData[0] & 1) != 0;
  const std::string_view payload(reinterpret_cast<const char *>(aData + 1), aSize - 1);

  marquo::TRecordingLog log;
  marquo::TDefaultPhraseLists lists;
  marquo::TRecordingPlatform platform;
  platform.frontendRunning = (aData[0] & 2) == 0;
  const bool filesExist = (aData[0] & 4) == 0;
  platform.fileExists = [filesExist](const std::u16string &) { return filesExist; };
  marquo::TCommandHandler handler(log, lists, platform, platform, kFolder);

  handler.MQTTMsg("Flinto/ga", payload, aData[0] >> 3 & 3, retained);

  if (platform.actions.size() > 1)
    std::abort();
  if ((retained || payload.size() > marquo::kMaxCommandPayload) && !platform.actions.empty())
    std::abort();
  for (const TRecordedAction &action : platform.actions)
    if (action.kind == TRecordedAction::kStart && action.text != handler.CustomBatchPath() &&
        !IsInsideLaunchFolder(action.text))
      std::abort();
  // The payload line, and at most the "processed" line, one line of the
  // action's own and one saying why it was not carried out.
  if (log.lines.empty() || log.lines.size() > 4)
    std::abort();
  return 0;
}

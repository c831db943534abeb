// The platform's local actions: the master volume and starting batch files.
#pragma once

#include <memory>
#include <string>

#include "common/utf.hpp"

namespace marquo {

// The highest level SetMasterVolume takes: the device's normal level.
inline constexpr int kMaxVolumePercent = 100;

// Why a level outside 0..kMaxVolumePercent is not set, in the words of the
// activity log.
inline std::u16string VolumeOutOfRangeText(int aPercent) {
  return u"the level " + Utf8ToUtf16(std::to_string(aPercent)) + u" is outside 0 to " +
         Utf8ToUtf16(std::to_string(kMaxVolumePercent));
}

// Sets the master volume of the default playback device to aPercent of its
// normal level. Returns why the level was not set, in words for the
// activity log ("no playback device"), or nothing when it was set. Below 0
// and above 100 nothing changes and VolumeOutOfRangeText says why.
// Windows: Core Audio (IAudioEndpointVolume::SetMasterVolumeLevelScalar with
// aPercent / 100), with COM initialised once on the calling thread as a
// single-threaded apartment unless the thread has joined one already.
// POSIX: the default sink of the user's PulseAudio-compatible sound server.
[[nodiscard]] std::u16string SetMasterVolume(int aPercent);

// The platform's local actions. Each one that can fail returns why, in
// words for the activity log, and nothing when it was carried out.
class TLocalSystem {
public:
  virtual ~TLocalSystem() = default;

  [[nodiscard]] virtual std::u16string SetMasterVolume(int aPercent) = 0;
  // True when a file exists at aPath (a folder does not count; a link counts
  // when its target is a file).
  virtual bool FileExists(const std::u16string &aPath) = 0;
  // Starts the batch file aPath hidden, with aFolder as its working folder,
  // and returns once it has started: the bridge never waits for a batch
  // file or learns how it ended, only whether it could be started.
  // Windows: ShellExecuteExW "open" with SW_HIDE and no error dialog.
  // POSIX: /bin/sh in a new session, standard input, output and error on
  // /dev/null, reaped so that no zombie remains.
  [[nodiscard]] virtual std::u16string StartHidden(const std::u16string &aPath,
                                                   const std::u16string &aFolder) = 0;
};

// The platform's real actions.
std::unique_ptr<TLocalSystem> CreateLocalSystem();

} // namespace marquo

#include "bridge/sound_server_posix.hpp"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bridge/local_system.hpp"
#include "common/utf.hpp"

namespace marquo {
namespace {

// The client library's functions the volume change calls, resolved by name
// from the loaded library. The declarations of the library's own header
// give their types, so a call through the table is checked like a direct
// one.
struct TPulseLibrary {
  decltype(&::pa_mainloop_new) mainloop_new;
  decltype(&::pa_mainloop_get_api) mainloop_get_api;
  decltype(&::pa_context_new) context_new;
  decltype(&::pa_context_connect) context_connect;
  decltype(&::pa_context_get_state) context_get_state;
  decltype(&::pa_context_disconnect) context_disconnect;
  decltype(&::pa_context_unref) context_unref;
  decltype(&::pa_mainloop_free) mainloop_free;
  decltype(&::pa_strerror) strerror;
  decltype(&::pa_context_errno) context_errno;
  decltype(&::pa_operation_get_state) operation_get_state;
  decltype(&::pa_operation_cancel) operation_cancel;
  decltype(&::pa_operation_unref) operation_unref;
  decltype(&::pa_mainloop_prepare) mainloop_prepare;
  decltype(&::pa_mainloop_poll) mainloop_poll;
  decltype(&::pa_mainloop_dispatch) mainloop_dispatch;
  decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
  decltype(&::pa_cvolume_set) cvolume_set;
  decltype(&::pa_context_set_sink_volume_by_name) context_set_sink_volume_by_name;
};

// Loads aName and resolves every function; nothing, with anError set, when
// the library cannot be loaded or lacks one. The handle is never closed:
// the library stays for the rest of the run, as a linked one would.
std::unique_ptr<TPulseLibrary> LoadPulseLibrary(const char *aName, std::string &anError) {
  void *handle = dlopen(aName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *error = dlerror();
    anError = error ? error : "unknown error";
    return nullptr;
  }
  auto library = std::make_unique<TPulseLibrary>();
  // Resolves one function into its slot; false when the library lacks it.
  const auto Resolve = [&]<typename T>(const char *aFunction, T &aSlot) {
    aSlot = reinterpret_cast<T>(dlsym(handle, aFunction));
    if (aSlot)
      return true;
    anError = std::string("it has no function ") + aFunction;
    return false;
  };
  const bool complete =
      Resolve("pa_mainloop_new", library->mainloop_new) &&
      Resolve("pa_mainloop_get_api", library->mainloop_get_api) &&
      Resolve("pa_context_new", library->context_new) &&
      Resolve("pa_context_connect", library->context_connect) &&
      Resolve("pa_context_get_state", library->context_get_state) &&
      Resolve("pa_context_disconnect", library->context_disconnect) &&
      Resolve("pa_context_unref", library->context_unref) &&
      Resolve("pa_mainloop_free", library->mainloop_free) &&
      Resolve("pa_strerror", library->strerror) &&
      Resolve("pa_context_errno", library->context_errno) &&
      Resolve("pa_operation_get_state", library->operation_get_state) &&
      Resolve("pa_operation_cancel", library->operation_cancel) &&
      Resolve("pa_operation_unref", library->operation_unref) &&
      Resolve("pa_mainloop_prepare", library->mainloop_prepare) &&
      Resolve("pa_mainloop_poll", library->mainloop_poll) &&
      Resolve("pa_mainloop_dispatch", library->mainloop_dispatch) &&
      Resolve("pa_context_get_sink_info_by_name", library->context_get_sink_info_by_name) &&
      Resolve("pa_cvolume_set", library->cvolume_set) &&
      Resolve("pa_context_set_sink_volume_by_name", library->context_set_sink_volume_by_name);
  if (!complete)
    return nullptr;
  return library;
}

// How long the volume change may hold up the (only) thread when the sound
// server is slow or gone.
constexpr auto kSoundServerTimeout = std::chrono::seconds(2);

// A short-lived connection to the user's sound server, run on its own main
// loop until each step is done or the time is up.
class TSoundServer {
public:
  explicit TSoundServer(const TPulseLibrary &aLibrary)
      : FLibrary(aLibrary), FDeadline(std::chrono::steady_clock::now() + kSoundServerTimeout) {
    FLoop = FLibrary.mainloop_new();
    if (!FLoop)
      return;
    FContext = FLibrary.context_new(FLibrary.mainloop_get_api(FLoop), "marquo bridge");
    if (!FContext ||
        FLibrary.context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return;
    while (Iterate()) {
      const pa_context_state_t state = FLibrary.context_get_state(FContext);
      if (state == PA_CONTEXT_READY) {
        FReady = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state))
        break;
    }
  }

  ~TSoundServer() {
    if (FContext) {
      FLibrary.context_disconnect(FContext);
      FLibrary.context_unref(FContext);
    }
    if (FLoop)
      FLibrary.mainloop_free(FLoop);
  }

  TSoundServer(const TSoundServer &) = delete;
  TSoundServer &operator=(const TSoundServer &) = delete;

  pa_context *Context() const { return FReady ? FContext : nullptr; }

  // Why the server cannot be used, or why its last step failed.
  std::u16string Failure() const {
    if (FTimedOut)
      return u"the sound server did not answer within " +
             Utf8ToUtf16(std::to_string(kSoundServerTimeout.count())) + u" seconds";
    if (!FLoop || !FContext)
      return u"no sound server: out of memory";
    const std::u16string reason = Utf8ToUtf16(FLibrary.strerror(FLibrary.context_errno(FContext)));
    return FReady ? reason : u"no sound server: " + reason;
  }

  // True when the last step failed because what it named does not exist.
  bool NothingFound() const {
    return FReady && !FTimedOut && FLibrary.context_errno(FContext) == PA_ERR_NOENTITY;
  }

  // Runs the loop until anOperation has finished; false when it did not in
  // time.
  bool Wait(pa_operation *anOperation) {
    if (!anOperation)
      return false;
    bool done = false;
    while (Iterate()) {
      if (FLibrary.operation_get_state(anOperation) != PA_OPERATION_RUNNING) {
        done = true;
        break;
      }
    }
    if (!done)
      FLibrary.operation_cancel(anOperation);
    FLibrary.operation_unref(anOperation);
    return done;
  }

private:
  // One round of the loop, waiting at most until the deadline.
  bool Iterate() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        FDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      FTimedOut = true;
      return false;
    }
    if (FLibrary.mainloop_prepare(FLoop, static_cast<int>(left.count())) < 0)
      return false;
    if (FLibrary.mainloop_poll(FLoop) < 0)
      return false;
    return FLibrary.mainloop_dispatch(FLoop) >= 0;
  }

  const TPulseLibrary &FLibrary;
  std::chrono::steady_clock::time_point FDeadline;
  pa_mainloop *FLoop = nullptr;
  pa_context *FContext = nullptr;
  bool FReady = false;
  bool FTimedOut = false;
};

constexpr const char *kDefaultSink = "@DEFAULT_SINK@";

void NoteChannels(pa_context *, const pa_sink_info *anInfo, int anEnd, void *aChannels) {
  if (!anEnd && anInfo)
    *static_cast<std::uint8_t *>(aChannels) = anInfo->channel_map.channels;
}

void NoteSuccess(pa_context *, int aSuccess, void *aSucceeded) {
  *static_cast<bool *>(aSucceeded) = aSuccess != 0;
}

// The volume change itself, on a loaded library.
std::u16string SetMasterVolumeWith(const TPulseLibrary &aLibrary, int aPercent) {
  TSoundServer server(aLibrary);
  pa_context *context = server.Context();
  if (!context)
    return server.Failure();
  std::uint8_t channels = 0;
  if (!server.Wait(
          aLibrary.context_get_sink_info_by_name(context, kDefaultSink, NoteChannels, &channels)) ||
      channels == 0) {
    if (server.NothingFound())
      return u"no playback device";
    return u"no playback device: " + server.Failure();
  }
  pa_cvolume volume;
  aLibrary.cvolume_set(&volume, channels,
                       static_cast<pa_volume_t>(static_cast<std::uint64_t>(PA_VOLUME_NORM) *
                                                static_cast<std::uint64_t>(aPercent) / 100));
  bool succeeded = false;
  if (!server.Wait(aLibrary.context_set_sink_volume_by_name(context, kDefaultSink, &volume,
                                                            NoteSuccess, &succeeded)) ||
      !succeeded)
    return u"the sound server refused the level: " + server.Failure();
  return {};
}

std::u16string CannotLoad(const char *aLibrary, const std::string &aReason) {
  return u"no sound server: the sound library " + Utf8ToUtf16(aLibrary) + u" cannot be loaded (" +
         Utf8ToUtf16(aReason) + u")";
}

} // namespace

std::u16string SetMasterVolumeFrom(const char *aLibrary, int aPercent) {
  // Above the normal level the sound server would amplify; that is not
  // what a percentage of the volume means, so nothing changes, and nothing
  // is loaded for it.
  if (aPercent < 0 || aPercent > kMaxVolumePercent)
    return VolumeOutOfRangeText(aPercent);
  std::string error;
  const std::unique_ptr<TPulseLibrary> library = LoadPulseLibrary(aLibrary, error);
  if (!library)
    return CannotLoad(aLibrary, error);
  return SetMasterVolumeWith(*library, aPercent);
}

std::u16string SetMasterVolume(int aPercent) {
  if (aPercent < 0 || aPercent > kMaxVolumePercent)
    return VolumeOutOfRangeText(aPercent);
  // The library the bridge uses is loaded once, at its first volume
  // command; a failed load is tried again at the next one, since the
  // library may have been installed meanwhile.
  static std::mutex guard;
  static std::unique_ptr<TPulseLibrary> library;
  std::string error;
  {
    const std::lock_guard lock(guard);
    if (!library)
      library = LoadPulseLibrary(kPulseLibraryName, error);
  }
  if (!library)
    return CannotLoad(kPulseLibraryName, error);
  return SetMasterVolumeWith(*library, aPercent);
}

} // namespace marquo

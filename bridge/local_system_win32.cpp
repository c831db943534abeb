#include "bridge/local_system.hpp"

#include <windows.h>

#include <shellapi.h>

#include "bridge/com_apartment_win32.hpp"
#include "bridge/mmdevapi_win32.hpp"
#include "common/file_system.hpp"
#include "common/system_error_win32.hpp"
#include "common/utf.hpp"

namespace marquo {
namespace {

// COM is joined once on each thread that sets the volume, as a
// single-threaded apartment, and left when the thread ends.
void EnsureComApartment() { thread_local TComApartment apartment; }

const wchar_t *Wide(const std::u16string &aText) {
  return reinterpret_cast<const wchar_t *>(aText.c_str());
}

// The system's words for a failed call, for the activity log.
std::u16string ErrorText(DWORD aCode) { return Utf8ToUtf16(SystemErrorText(aCode)); }

// Core Audio's "no such element" and "the audio service is not running",
// which not every SDK's headers name.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kAudioServiceNotRunning = static_cast<HRESULT>(0x88890010);

class TWin32LocalSystem : public TLocalSystem {
public:
  std::u16string SetMasterVolume(int aPercent) override {
    return marquo::SetMasterVolume(aPercent);
  }

  bool FileExists(const std::u16string &aPath) override { return marquo::FileExists(aPath); }

  std::u16string StartHidden(const std::u16string &aPath, const std::u16string &aFolder) override {
    // Hidden, so no console window appears on the cabinet's screen, and
    // without the shell's error dialog, which on an unattended cabinet
    // nobody would close: the failure goes to the log instead. Not waited
    // for.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = Wide(aPath);
    info.lpParameters = L"";
    info.lpDirectory = Wide(aFolder);
    info.nShow = SW_HIDE;
    if (ShellExecuteExW(&info))
      return {};
    return ErrorText(GetLastError());
  }
};

} // namespace

std::u16string ApplyMasterVolume(IAudioEndpointVolume &anEndpoint, int aPercent) {
  // Levels above 1.0 would be rejected by the endpoint; they are not asked
  // for, so no driver that clamps instead can turn 150 into full volume.
  if (aPercent < 0 || aPercent > kMaxVolumePercent)
    return VolumeOutOfRangeText(aPercent);
  const HRESULT result =
      anEndpoint.SetMasterVolumeLevelScalar(static_cast<float>(aPercent) / 100.0f, nullptr);
  if (FAILED(result))
    return u"the playback device refused the level: " + ErrorText(result);
  return {};
}

std::u16string OpenDefaultEndpointVolume(TComRef<IAudioEndpointVolume> &anEndpoint) {
  // Each step needs the interface of the one before; a step that yields
  // none ends the attempt, leaves anEndpoint empty and says why.
  TComRef<IMMDeviceEnumerator> enumerator;
  HRESULT result = CoCreateInstance(kCLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                                    kIID_IMMDeviceEnumerator, enumerator.out());
  if (!enumerator)
    return u"no audio service: " + ErrorText(result);
  TComRef<IMMDevice> device;
  result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  if (!device) {
    if (result == kNotFound)
      return u"no playback device";
    if (result == kAudioServiceNotRunning)
      return u"the audio service is not running";
    return u"no playback device: " + ErrorText(result);
  }
  result =
      device->Activate(kIID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, anEndpoint.out());
  if (!anEndpoint)
    return u"the playback device has no volume control: " + ErrorText(result);
  return {};
}

std::u16string SetMasterVolumeThrough(int aPercent, const TOpenEndpointVolume &anOpen) {
  // A percent that cannot be applied does not even open the device.
  if (aPercent < 0 || aPercent > kMaxVolumePercent)
    return VolumeOutOfRangeText(aPercent);
  EnsureComApartment();
  TComRef<IAudioEndpointVolume> volume;
  std::u16string why = anOpen(volume);
  // Without a device the volume stays as it was.
  if (!volume)
    return why.empty() ? u"no playback device" : why;
  return ApplyMasterVolume(*volume.get(), aPercent);
}

std::u16string SetMasterVolume(int aPercent) {
  return SetMasterVolumeThrough(aPercent, OpenDefaultEndpointVolume);
}

std::unique_ptr<TLocalSystem> CreateLocalSystem() { return std::make_unique<TWin32LocalSystem>(); }

} // namespace marquo

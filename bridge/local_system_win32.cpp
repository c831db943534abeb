#include "bridge/local_system.hpp"

#include <windows.h>

#include <shellapi.h>

#include "bridge/com_apartment_win32.hpp"
#include "bridge/mmdevapi_win32.hpp"
#include "common/file_system.hpp"

namespace marquo {
namespace {

// COM is joined once on each thread that sets the volume, as a
// single-threaded apartment, and left when the thread ends.
void EnsureComApartment() { thread_local TComApartment apartment; }

const wchar_t *Wide(const std::u16string &aText) {
  return reinterpret_cast<const wchar_t *>(aText.c_str());
}

class TWin32LocalSystem : public TLocalSystem {
public:
  void SetMasterVolume(int aPercent) override { marquo::SetMasterVolume(aPercent); }

  bool FileExists(const std::u16string &aPath) override { return marquo::FileExists(aPath); }

  void StartHidden(const std::u16string &aPath, const std::u16string &aFolder) override {
    // Hidden, so no console window appears on the cabinet's screen; not
    // waited for.
    ShellExecuteW(nullptr, L"open", Wide(aPath), L"", Wide(aFolder), SW_HIDE);
  }
};

} // namespace

void ApplyMasterVolume(IAudioEndpointVolume &anEndpoint, int aPercent) {
  // Levels above 1.0 would be rejected by the endpoint; they are not asked
  // for, so no driver that clamps instead can turn 150 into full volume.
  if (aPercent < 0 || aPercent > 100)
    return;
  anEndpoint.SetMasterVolumeLevelScalar(static_cast<float>(aPercent) / 100.0f, nullptr);
}

void OpenDefaultEndpointVolume(TComRef<IAudioEndpointVolume> &anEndpoint) {
  // Each step needs the interface of the one before; a step that yields
  // none ends the attempt and leaves anEndpoint empty.
  TComRef<IMMDeviceEnumerator> enumerator;
  CoCreateInstance(kCLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                   kIID_IMMDeviceEnumerator, enumerator.out());
  if (!enumerator)
    return;
  TComRef<IMMDevice> device;
  enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  if (!device)
    return;
  device->Activate(kIID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, anEndpoint.out());
}

void SetMasterVolumeThrough(int aPercent, const TOpenEndpointVolume &anOpen) {
  // A percent that cannot be applied does not even open the device.
  if (aPercent < 0 || aPercent > 100)
    return;
  EnsureComApartment();
  TComRef<IAudioEndpointVolume> volume;
  anOpen(volume);
  // Without a device the volume stays as it was.
  if (volume)
    ApplyMasterVolume(*volume.get(), aPercent);
}

void SetMasterVolume(int aPercent) { SetMasterVolumeThrough(aPercent, OpenDefaultEndpointVolume); }

std::unique_ptr<TLocalSystem> CreateLocalSystem() { return std::make_unique<TWin32LocalSystem>(); }

} // namespace marquo

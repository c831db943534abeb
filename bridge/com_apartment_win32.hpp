// The calling thread's membership of a COM single-threaded apartment, for
// as long as the object lives. The window's thread pumps messages, which
// such an apartment needs, and the volume control uses COM on it. A thread
// that joined an apartment already keeps it (CoInitializeEx then reports
// S_FALSE or RPC_E_CHANGED_MODE, and COM is usable either way); only a join
// that succeeded is undone.
#pragma once

#include <objbase.h>

namespace marquo {

class TComApartment {
public:
  TComApartment() : FJoined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~TComApartment() {
    if (FJoined)
      CoUninitialize();
  }
  TComApartment(const TComApartment &) = delete;
  TComApartment &operator=(const TComApartment &) = delete;

private:
  bool FJoined;
};

} // namespace marquo

#include "bridge/address_watch_win32.hpp"

// winsock2.h must come before windows.h, which would otherwise bring in
// the old winsock.h; iphlpapi.h needs both.
#include <winsock2.h>
#include <ws2ipdef.h>

#include <windows.h>

#include <iphlpapi.h>

namespace marquo {

namespace {

// Called on a thread of the system's pool: nothing but a posted message, so
// the work happens on the window's own thread.
void WINAPI AddressChanged(PVOID aContext, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  const auto *target = static_cast<const TAddressChangeWatch::TTarget *>(aContext);
  PostMessageW(reinterpret_cast<HWND>(target->Window), target->Message, 0, 0);
}

} // namespace

TAddressChangeWatch::TAddressChangeWatch(std::uintptr_t aWindow, unsigned aMessage)
    : FTarget{aWindow, aMessage} {
  HANDLE handle = nullptr;
  if (NotifyUnicastIpAddressChange(AF_UNSPEC, AddressChanged, &FTarget, FALSE, &handle) == NO_ERROR)
    FHandle = handle;
}

TAddressChangeWatch::~TAddressChangeWatch() {
  if (FHandle != nullptr)
    CancelMibChangeNotify2(static_cast<HANDLE>(FHandle));
}

} // namespace marquo

// The system's notice that a network address came or went, delivered as a
// message to a window of the program's thread: the connection may have died
// with the address it used, or a network that was missing may be back.
#pragma once

#include <cstdint>

namespace marquo {

// The message the main window receives (WM_APP + 3; no wParam or lParam).
inline constexpr unsigned kAddressChangeMessage = 0x8000 + 3;

class TAddressChangeWatch {
public:
  // Posts aMessage to aWindow (an HWND) for every change of a unicast
  // address, IPv4 or IPv6. A system that cannot report changes leaves the
  // watch inactive; the bridge then relies on its keep-alive alone.
  TAddressChangeWatch(std::uintptr_t aWindow, unsigned aMessage);
  // Waits for a notice being delivered, so none arrives afterwards.
  ~TAddressChangeWatch();
  TAddressChangeWatch(const TAddressChangeWatch &) = delete;
  TAddressChangeWatch &operator=(const TAddressChangeWatch &) = delete;

  bool Active() const { return FHandle != nullptr; }

  // Where the notices go; the system's callback is handed its address.
  struct TTarget {
    std::uintptr_t Window;
    unsigned Message;
  };

private:
  TTarget FTarget;
  void *FHandle = nullptr;
};

} // namespace marquo

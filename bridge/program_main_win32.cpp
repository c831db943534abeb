// The Windows entry of the bridge: a GUI program, so there is no console
// and an error that ends it is told in a message box.
#include <windows.h>

#include <commctrl.h>

#include <exception>
#include <string>
#include <vector>

#include "bridge/com_apartment_win32.hpp"
#include "bridge/main_window_view.hpp"
#include "common/utf.hpp"

namespace {

// A program that cannot start at all (its window cannot be made) says so
// before it ends; nothing else would show that it tried.
void ShowFatalError(const std::u16string &aMessage) {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  const std::u16string title = marquo::ApplicationTitle(
      std::u16string_view(reinterpret_cast<const char16_t *>(path.data()), length));
  const std::u16string text = marquo::ErrorBoxText(aMessage);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t *>(text.c_str()),
              reinterpret_cast<const wchar_t *>(title.c_str()), MB_ICONERROR | MB_OK);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  try {
    // Joined once for the whole run, before the window exists.
    const marquo::TComApartment apartment;
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    return marquo::RunMarquoGoogInt();
  } catch (...) {
    ShowFatalError(marquo::DescribeError(std::current_exception()));
    return 1;
  }
}

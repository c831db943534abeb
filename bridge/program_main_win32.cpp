// The Windows entry of the bridge: a GUI program, so there is no console
// and an error that ends it is told in a message box.
#include <windows.h>

#include <commctrl.h>

#include <exception>
#include <string>

#include "bridge/com_apartment_win32.hpp"
#include "bridge/main_window_view.hpp"
#include "common/file_system.hpp"

namespace {

// A program that cannot start at all (its window cannot be made) says so
// before it ends; nothing else would show that it tried.
void ShowFatalError(const std::u16string &aMessage) {
  const std::u16string title = marquo::ApplicationTitle(marquo::ExecutablePath());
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

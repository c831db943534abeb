// One running copy per program folder on Windows: a named mutex whose name
// is made from the program folder, and beside it a small named mapping that
// holds the running copy's main window. A second start finds the mutex,
// reads the window from the mapping and asks that copy to show itself.
#include "bridge/single_instance.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "bridge/main_window_view.hpp"

namespace marquo {

// The message the view of the running copy answers by showing its window
// restored and in front (main_window_win32.cpp handles it). Registered by
// name, so both copies agree on its number.
UINT ShowRunningCopyMessage() {
  static const UINT message = RegisterWindowMessageW(L"MarquoGoogInt.ShowRunningCopy");
  return message;
}

namespace {

// A second start may come while the first copy is still making its window
// (a double-click taken twice); it waits this long for the window to be
// published.
constexpr DWORD kWindowWaitMs = 5000;
constexpr DWORD kWindowPollMs = 50;

struct THandleCloser {
  void operator()(HANDLE aHandle) const { CloseHandle(aHandle); }
};
using THandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, THandleCloser>;

struct TViewUnmapper {
  void operator()(void *aView) const { UnmapViewOfFile(aView); }
};
using TMappedView = std::unique_ptr<void, TViewUnmapper>;

// What the mapping holds. The handle is kept in 64 bits, so a 32-bit and a
// 64-bit build read the same layout.
struct TSharedWindow {
  volatile LONG64 window;
};

std::wstring ToWide(const std::u16string &aText) { return {aText.begin(), aText.end()}; }

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which must not be
// closed; the holder is given none instead.
THandle Closable(HANDLE aHandle) {
  return THandle(aHandle == INVALID_HANDLE_VALUE ? nullptr : aHandle);
}

// The folder as the file system names it: the same folder reached through
// a short name, another case or a relative path gives the same text.
std::wstring CanonicalFolder(const std::u16string &aProgramFolder) {
  const std::wstring given = aProgramFolder.empty() ? L"." : ToWide(aProgramFolder);
  const THandle folder = Closable(CreateFileW(
      given.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder)
    return given;
  std::wstring path(32768, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(folder.get(), path.data(), static_cast<DWORD>(path.size()),
                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= path.size())
    return given;
  path.resize(length);
  return path;
}

// Upper case by the invariant rules, which do not change with the user's
// language, so that every copy makes the same name.
std::wstring UpperCase(const std::wstring &aText) {
  if (aText.empty())
    return aText;
  const int size = static_cast<int>(aText.size());
  std::wstring upper(aText.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, aText.c_str(), size,
                                   upper.data(), size, nullptr, nullptr, 0);
  return length == size ? upper : aText;
}

// FNV-1a over the UTF-16 units, as 16 hexadecimal digits: a kernel object
// name may not hold "\", and a path may be longer than a name may be.
std::wstring HashText(const std::wstring &aText) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const wchar_t unit : aText) {
    for (const unsigned byte :
         {static_cast<unsigned>(unit) & 0xFFu, (static_cast<unsigned>(unit) >> 8) & 0xFFu}) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  }
  wchar_t digits[17];
  std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

class TFolderClaim final : public TInstanceClaim {
public:
  TFolderClaim(THandle aMutex, THandle aMapping, TMappedView aView)
      : FMutex(std::move(aMutex)), FMapping(std::move(aMapping)), FView(std::move(aView)) {}

  void SetMainWindow(std::uintptr_t aWindow) override {
    if (FView)
      InterlockedExchange64(&static_cast<TSharedWindow *>(FView.get())->window,
                            static_cast<LONG64>(aWindow));
  }

private:
  THandle FMutex;
  THandle FMapping;
  TMappedView FView;
};

// Asks the copy that holds the folder to show its window. Gives up quietly
// when that copy has published no window in time: it may be ending.
void ShowRunningCopy(const std::wstring &aMappingName) {
  const DWORD start = GetTickCount();
  for (;;) {
    const THandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, aMappingName.c_str()));
    if (mapping) {
      const TMappedView view(
          MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(TSharedWindow)));
      if (view) {
        auto *shared = static_cast<TSharedWindow *>(view.get());
        // A plain read: the view is read-only, where an interlocked
        // operation would fault. A window handle has only 32 significant
        // bits (so 32-bit and 64-bit programs can share them), so not even a
        // read made in two halves could see half of a change.
        const auto window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(shared->window));
        if (window != nullptr && IsWindow(window)) {
          DWORD process = 0;
          GetWindowThreadProcessId(window, &process);
          // This process was just started by the user and may take the
          // foreground; it hands that right to the running copy, whose
          // window could not otherwise come to the front.
          AllowSetForegroundWindow(process != 0 ? process : ASFW_ANY);
          PostMessageW(window, ShowRunningCopyMessage(), 0, 0);
          return;
        }
      }
    }
    if (GetTickCount() - start >= kWindowWaitMs)
      return;
    Sleep(kWindowPollMs);
  }
}

} // namespace

std::unique_ptr<TInstanceClaim> ClaimProgramFolder(const std::u16string &aProgramFolder) {
  // Local\: one copy per folder in each user session, as the window it
  // shows belongs to one session.
  const std::wstring name =
      L"Local\\MarquoGoogInt-" + HashText(UpperCase(CanonicalFolder(aProgramFolder)));
  const std::wstring mappingName = name + L"-Window";
  THandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!mutex) {
    // The name could not be made or opened, so nothing can be told; the
    // program runs rather than not at all.
    return std::make_unique<TFolderClaim>(nullptr, nullptr, nullptr);
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    ShowRunningCopy(mappingName);
    return nullptr;
  }
  THandle mapping = Closable(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                sizeof(TSharedWindow), mappingName.c_str()));
  TMappedView view;
  if (mapping)
    view.reset(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(TSharedWindow)));
  // Without the mapping the folder is still claimed; only a second start
  // cannot bring this copy to the front.
  return std::make_unique<TFolderClaim>(std::move(mutex), std::move(mapping), std::move(view));
}

// A GUI program has no console to write to, and the running copy has been
// brought to the front, which tells the user all there is.
void ReportAlreadyRunning(const std::u16string &) {}

} // namespace marquo

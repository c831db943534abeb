#include <exception>

#include "bridge/main_window_view.hpp"
#include "bridge/single_instance.hpp"
#include "bridge/time_stamp.hpp"
#include "common/file_system.hpp"
#include "common/utf.hpp"
#include "net/tls_engine.hpp"

namespace marquo {

std::u16string ErrorBoxText(std::u16string_view aMessage) {
  std::u16string text(aMessage);
  if (text.empty() || text.back() > u'.')
    text += u'.';
  return text;
}

std::u16string ApplicationTitle(std::u16string_view anExecutablePath) {
  const std::size_t slash = anExecutablePath.find_last_of(u"\\/:");
  std::u16string_view name =
      slash == std::u16string_view::npos ? anExecutablePath : anExecutablePath.substr(slash + 1);
  name = name.substr(0, name.find(u'.'));
  std::u16string title(name);
  // Only ASCII letters are lowered: the title is made from our own file
  // name, and a locale's rules must not change it.
  for (std::size_t i = 1; i < title.size(); ++i)
    if (title[i] >= u'A' && title[i] <= u'Z')
      title[i] = static_cast<char16_t>(title[i] - u'A' + u'a');
  return title;
}

std::u16string DescribeError(std::exception_ptr anError) {
  try {
    std::rethrow_exception(anError);
  } catch (const std::exception &error) {
    return Utf8ToUtf16(error.what());
  } catch (...) {
    return u"An unknown error occurred";
  }
}

int RunMarquoGoogInt() {
  const std::u16string folder = ProgramFolder();
  const std::unique_ptr<TInstanceClaim> claim = ClaimProgramFolder(folder);
  if (!claim) {
    ReportAlreadyRunning(folder);
    return 0;
  }
  // Keys that a copy which ended abruptly left in the user's profile for
  // its client certificate go before this copy makes its own.
  RemoveLeftoverTlsKeys();

  const std::unique_ptr<EventLoop> loop = CreateEventLoop();
  const std::unique_ptr<TFrontendPort> frontend = CreateFrontendPort();
  const std::unique_ptr<TLocalSystem> system = CreateLocalSystem();
  const TRegionalClock clock;

  TMarquoGoogInt window(
      {*loop, *frontend, *system, folder, [&clock] { return clock.Now(); }, nullptr});
  const std::unique_ptr<TPlatformMainWindowView> view = CreateMainWindowView(window, *loop);
  window.SetView(view.get());
  claim->SetMainWindow(view->Handle());

  // An error that escapes a handler is shown, and the program goes on: it
  // runs unattended for months and must not end over one bad event.
  const auto guarded = [&view](auto &&aWork) {
    try {
      aWork();
    } catch (...) {
      view->ShowError(ErrorBoxText(DescribeError(std::current_exception())));
    }
  };
  loop->OnUnhandledException = [&view](const std::string &aWhat) {
    view->ShowError(ErrorBoxText(Utf8ToUtf16(aWhat)));
  };

  guarded([&window] { window.Open(); });
  view->RunMessageLoop();
  guarded([&window] { window.Close(); });
  loop->OnUnhandledException = nullptr;
  window.SetView(nullptr);
  return 0;
}

} // namespace marquo

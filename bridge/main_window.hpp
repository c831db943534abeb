// TMarquoGoogInt: the program's one window, the logic of it that is the same
// on every platform. It owns the edit fields with the broker settings and
// the five phrase lists, the activity log, the buttons, the MQTT client, the
// settings component, the notification-area icon and its menu, and it links
// them: it loads the settings at start, connects when a user name is set,
// subscribes to the topic each time the broker accepts the connection, logs
// the client's monitor texts and hands every message to the command
// handling.
//
// What the user sees is the platform's view: a real window with a tray icon
// on Windows, the standard output on POSIX. The view gives the controls
// their widgets (TControl::SetPeer) and carries out what the window asks of
// it (TMainWindowView).
//
// Life: construct (every component with its design-time value), let the
// view attach, Open() (the components' FinishLoad, then the creation
// handler), run the loop, Close() (the destruction handler), destroy. Every
// handler runs on the loop's thread; an exception from a handler that the
// view calls goes back to the view, which shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/activity_log.hpp"
#include "bridge/bridge_platform.hpp"
#include "bridge/command_handler.hpp"
#include "bridge/controls.hpp"
#include "bridge/frontend_port.hpp"
#include "bridge/local_system.hpp"
#include "bridge/phrase_lists.hpp"
#include "loop/event_loop.hpp"
#include "mqtt/mqtt_client.hpp"
#include "net/socket_backend.hpp"
#include "settings/component.hpp"
#include "settings/ini_val.hpp"

namespace marquo {

// The name of the settings file in the program folder.
inline constexpr std::u16string_view kSettingsFileName = u"MarquoGoogSettings.ini";
// The broker host a new window shows.
inline constexpr std::u16string_view kDefaultBrokerHost = u"broker.hivemq.com";
// The topic a new window subscribes to.
inline constexpr std::u16string_view kDefaultTopic = u"Flinto/ga";
// The port used when the port field does not read as a number.
inline constexpr std::int32_t kDefaultBrokerPort = 1883;
// The window's caption, which is also its name and the settings section.
inline constexpr std::u16string_view kMainWindowCaption = u"MarquoGoogInt";

// What the window asks of the platform.
class TMainWindowView {
public:
  virtual ~TMainWindowView() = default;
  // Shows the window restored and brings the program to the foreground.
  virtual void ShowNormal() = 0;
  // Minimizes the window; it stays on the taskbar.
  virtual void Minimize() = 0;
  // Ends the message loop, after which the program closes the window.
  virtual void Terminate() = 0;
};

// What the window is built on; all of it must outlive the window.
struct TMainWindowParts {
  EventLoop &loop;
  TFrontendPort &frontend;
  TLocalSystem &system;
  // Ends in a path separator; the settings file and the batch files are
  // found there.
  std::u16string programFolder;
  // The time stamp of the log's stamped lines.
  std::function<std::u16string()> timeStamp;
  // The client's connection backend; none gives the platform's sockets.
  std::unique_ptr<SocketBackend> socketBackend;
};

class TMarquoGoogInt : public TForm, private TActivityLog, private TPhraseLists {
public:
  explicit TMarquoGoogInt(TMainWindowParts aParts);
  ~TMarquoGoogInt() override;

  // The view is not owned; without one, the window's requests do nothing.
  void SetView(TMainWindowView *aView) { FView = aView; }

  // The components' FinishLoad (the settings file is resolved against the
  // program folder), then the creation handler.
  void Open();
  // The destruction handler, while every component still exists.
  void Close();

  // ---- the components, in the order of the window's design ----
  TLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9, *Label10,
      *Label11;
  TEdit *HostEdit, *PortEdit, *UserEdit, *PassEdit;
  TMemo *Memo1;
  TButton *Button1;
  TEdit *SubEdit;
  TButton *Button2, *Button3;
  TEdit *EditFind, *EditList, *EditVolume, *EditFunction, *EditRun;
  TMQTTClient *MQTT;
  TIniVal *MarquoGoogInt;
  TTrayIcon *TrayIcon1;
  TPopupMenu *PopupMenu1;
  TMenuItem *sh1, *close1;

  // The design's client size in pixels at 96 dpi.
  static constexpr int kClientWidth = 878;
  static constexpr int kClientHeight = 563;

  // ---- handlers ----
  void FormCreate(TComponent &Sender);
  void FormDestroy(TComponent &Sender);
  void MQTTConnect();
  void MQTTOnline(TComponent &Sender);
  void MQTTMon(TComponent &Sender, const std::u16string &aStr);
  void MQTTMsg(TComponent &Sender, std::string_view aTopic, std::string_view aMessage,
               TMQTTQOSType aQos, bool aRetained);
  void Button1Click(TComponent &Sender);
  void Button2Click(TComponent &Sender);
  void Button3Click(TComponent &Sender);
  void TrayIcon1DblClick(TComponent &Sender);
  void sh1Click(TComponent &Sender);
  void close1Click(TComponent &Sender);
  // The system says the connection may have died unseen (it resumed from
  // sleep, or its network addresses changed): aWhy goes to the log and the
  // client checks its connection, or makes its next attempt at once.
  void CheckConnection(const std::u16string &aWhy);

  void RunLaunchBatch(const std::u16string &aBatName) { FHandler->RunLaunchBatch(aBatName); }
  void RunCustomBatch() { FHandler->RunCustomBatch(); }

  // The port the client is given for a port field's text.
  static std::int32_t PortFromText(const std::u16string &aText);

  // The activity log: appends aLine as its last line, its control
  // characters written visibly (LogLineText), so every line in the log is
  // one the bridge wrote, whatever text from the network it holds.
  void AppendLog(const std::u16string &aLine) { Memo1->AppendLine(LogLineText(aLine)); }
  // Appends the time stamp, " :" and aText, the form of the client's
  // monitor texts.
  void AppendStampedLog(const std::u16string &aText) { AppendLog(TimeStamp() + u" :" + aText); }

private:
  void AppendLine(const std::u16string &aLine) override { AppendLog(aLine); }
  std::u16string TimeStamp() override;
  std::u16string ListText(TPhraseList aList) override;

  EventLoop &FLoop;
  std::u16string FProgramFolder;
  std::function<std::u16string()> FTimeStamp;
  TMainWindowView *FView = nullptr;
  std::unique_ptr<TCommandHandler> FHandler;
};

} // namespace marquo

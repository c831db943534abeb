#include "bridge/main_window.hpp"

#include <utility>

#include "bridge/connection_settings.hpp"
#include "bridge/phrase_match.hpp"
#include "common/utf.hpp"
#include "settings/ini_file.hpp"

namespace marquo {

namespace {

const std::u16string &DefaultListText(TPhraseList aList) {
  static const auto texts = [] {
    std::array<std::u16string, kPhraseLists.size()> result;
    for (std::size_t i = 0; i < kPhraseLists.size(); ++i)
      result[i] = std::u16string(kPhraseLists[i].defaultText);
    return result;
  }();
  return texts[static_cast<std::size_t>(aList)];
}

std::u16string NumberText(std::int32_t aNumber) {
  const std::string digits = std::to_string(aNumber);
  return std::u16string(digits.begin(), digits.end());
}

} // namespace

TMarquoGoogInt::TMarquoGoogInt(TMainWindowParts aParts)
    : TForm(nullptr), FLoop(aParts.loop), FProgramFolder(std::move(aParts.programFolder)),
      FTimeStamp(std::move(aParts.timeStamp)) {
  SetName(std::u16string(kMainWindowCaption));
  const auto label = [this](const char16_t *aName, const char16_t *aCaption, int aLeft, int aTop) {
    return &CreateComponent<TLabel>(*this, aName, aCaption, TBounds{aLeft, aTop, 0, 0});
  };
  const auto edit = [this](const char16_t *aName, std::u16string aText, TBounds aBounds, int aTab) {
    return &CreateComponent<TEdit>(*this, aName, std::move(aText), aBounds, aTab);
  };
  // The order is the design's: it is the order of the keys in the settings
  // file and of the components the settings component walks.
  Label1 = label(u"Label1", u"Username", 59, 62);
  Label2 = label(u"Label2", u"MQTT host", 59, 27);
  Label3 = label(u"Label3", u"Password", 59, 96);
  Label4 = label(u"Label4", u"Port", 461, 27);
  Label5 = label(u"Label5", u"Subscribe", 459, 62);
  Label6 = label(u"Label6", u"Find Game", 165, 179);
  Label7 = label(u"Label7", u"Find List", 165, 215);
  Label8 = label(u"Label8", u"Volume", 165, 251);
  Label9 = label(u"Label9", u"Function", 165, 287);
  Label10 = label(u"Label10", u"Run Batch", 165, 323);
  Label11 = label(u"Label11", u"Phrases Matching", 386, 151);
  HostEdit = edit(u"HostEdit", std::u16string(kDefaultBrokerHost), {159, 24, 246, 21}, 0);
  PortEdit = edit(u"PortEdit", NumberText(kDefaultBrokerPort), {522, 24, 121, 21}, 1);
  UserEdit = edit(u"UserEdit", u"", {159, 59, 246, 21}, 2);
  PassEdit = edit(u"PassEdit", u"", {159, 93, 246, 21}, 3);
  Memo1 = &CreateComponent<TMemo>(
      *this, u"Memo1",
      std::vector<std::u16string>{u"Flinto Marquo google home/mini bridge.", u"Log:"},
      TBounds{22, 356, 836, 148}, 4);
  Button1 = &CreateComponent<TButton>(*this, u"Button1", u"Connect", TBounds{22, 518, 148, 37}, 5);
  Button1->Visible = false;
  SubEdit = edit(u"SubEdit", std::u16string(kDefaultTopic), {522, 59, 246, 21}, 6);
  Button2 = &CreateComponent<TButton>(*this, u"Button2", u"OK", TBounds{716, 518, 142, 34}, 7);
  Button3 =
      &CreateComponent<TButton>(*this, u"Button3", u"Save Settings", TBounds{696, 282, 156, 59}, 8);
  EditFind = edit(u"EditFind", DefaultListText(TPhraseList::plFind), {227, 176, 447, 21}, 9);
  EditList = edit(u"EditList", DefaultListText(TPhraseList::plList), {227, 212, 447, 21}, 10);
  EditVolume = edit(u"EditVolume", DefaultListText(TPhraseList::plVolume), {227, 248, 447, 21}, 11);
  EditFunction =
      edit(u"EditFunction", DefaultListText(TPhraseList::plFunction), {227, 284, 447, 21}, 12);
  EditRun = edit(u"EditRun", DefaultListText(TPhraseList::plRun), {227, 320, 447, 21}, 13);

  MQTT = aParts.socketBackend
             ? &CreateComponent<TMQTTClient>(*this, FLoop, std::move(aParts.socketBackend))
             : &CreateComponent<TMQTTClient>(*this, FLoop);
  MQTT->SetName(u"MQTT");
  MQTT->SetKeepAlive(10);
  MQTT->SetMaxRetries(8);
  MQTT->SetRetryTime(60);
  MQTT->SetClean(true);
  MQTT->SetBroker(false);
  MQTT->SetAutoSubscribe(false);
  MQTT->SetPort(kDefaultBrokerPort);
  MQTT->SetLocalBounce(false);

  MarquoGoogInt = &CreateComponent<TIniVal>(*this);
  MarquoGoogInt->SetName(u"MarquoGoogInt");
  MarquoGoogInt->SetAutomatic(false);
  MarquoGoogInt->SetIniFileName(std::u16string(kSettingsFileName));

  TrayIcon1 = &CreateComponent<TTrayIcon>(*this, u"TrayIcon1");
  PopupMenu1 = &CreateComponent<TPopupMenu>(*this, u"PopupMenu1");
  sh1 = &CreateComponent<TMenuItem>(*this, u"sh1", u"show");
  close1 = &CreateComponent<TMenuItem>(*this, u"close1", u"close");
  PopupMenu1->Items = {sh1, close1};
  TrayIcon1->PopupMenu = PopupMenu1;

  TActivityLog &log = *this;
  TPhraseLists &lists = *this;
  FHandler =
      std::make_unique<TCommandHandler>(log, lists, aParts.frontend, aParts.system, FProgramFolder);
  // The filter as the field holds it now, which is what the last connection
  // subscribed to unless it was edited since.
  FHandler->SubscribedFilter = [this] { return SubEdit->Text(); };

  // The bindings of the design. The handlers are this window's members, and
  // the components that raise them are freed before the window's members.
  OnCreate = TNotifyEvent::Bind<&TMarquoGoogInt::FormCreate>(*this);
  OnDestroy = TNotifyEvent::Bind<&TMarquoGoogInt::FormDestroy>(*this);
  MQTT->OnMon = [this](TComponent &Sender, const std::u16string &aStr) { MQTTMon(Sender, aStr); };
  MQTT->OnOnline = [this](TComponent &Sender) { MQTTOnline(Sender); };
  MQTT->OnMsg = [this](TComponent &Sender, std::string_view aTopic, std::string_view aMessage,
                       TMQTTQOSType aQos,
                       bool aRetained) { MQTTMsg(Sender, aTopic, aMessage, aQos, aRetained); };
  Button1->OnClick = TNotifyEvent::Bind<&TMarquoGoogInt::Button1Click>(*this);
  Button2->OnClick = TNotifyEvent::Bind<&TMarquoGoogInt::Button2Click>(*this);
  Button3->OnClick = TNotifyEvent::Bind<&TMarquoGoogInt::Button3Click>(*this);
  TrayIcon1->OnDblClick = TNotifyEvent::Bind<&TMarquoGoogInt::TrayIcon1DblClick>(*this);
  sh1->OnClick = TNotifyEvent::Bind<&TMarquoGoogInt::sh1Click>(*this);
  close1->OnClick = TNotifyEvent::Bind<&TMarquoGoogInt::close1Click>(*this);
}

TMarquoGoogInt::~TMarquoGoogInt() {
  // The client's events and the handler refer to this window's members, so
  // the components go while those members still exist.
  DestroyComponents();
}

void TMarquoGoogInt::Open() {
  for (std::size_t i = 0; i < Components().size(); ++i) {
    TComponent &component = *Components()[i];
    if (&component == MarquoGoogInt)
      MarquoGoogInt->FinishLoad(FProgramFolder);
    else
      component.FinishLoad();
  }
  DoCreate();
}

void TMarquoGoogInt::Close() { DoDestroy(); }

void TMarquoGoogInt::FormCreate(TComponent &) {
  // A file too large to be a settings file is not read (each read gives its
  // default); the owner is told, since the settings they expect are not
  // there. "Save Settings" replaces it with a settings file again.
  const std::u16string settingsFile = MarquoGoogInt->EffectiveFileName();
  if (SettingsFileTooLarge(settingsFile))
    AppendStampedLog(u"The settings file " + settingsFile +
                     u" is larger than 1 MiB; it is not read, and the defaults apply");
  MarquoGoogInt->Load();
  // Any character counts as a user name, a blank too; an empty one leaves
  // the client inactive for the whole run.
  if (!UserEdit->Text().empty())
    MQTTConnect();
  else
    AppendStampedLog(u"not connecting: the user name is empty; enter one, save the settings and "
                     u"start the bridge again");
}

void TMarquoGoogInt::FormDestroy(TComponent &) { MQTT->Activate(false); }

std::int32_t TMarquoGoogInt::PortFromText(const std::u16string &aText) {
  return ReadInteger(aText).value_or(kDefaultBrokerPort);
}

void TMarquoGoogInt::MQTTConnect() {
  MQTT->SetHost(HostEdit->Text());
  MQTT->SetPort(PortFromText(PortEdit->Text()));
  MQTT->SetUsername(Utf16ToUtf8(UserEdit->Text()));
  MQTT->SetPassword(Utf16ToUtf8(PassEdit->Text()));
  MQTT->SetTlsOptions(ReadTlsSettings(MarquoGoogInt->EffectiveFileName(), FProgramFolder));
  MQTT->SetProtocol(ReadProtocolSetting(MarquoGoogInt->EffectiveFileName()));
  MQTT->Activate(true);
}

void TMarquoGoogInt::MQTTOnline(TComponent &) {
  AppendLog(u"now online:");
  // Read afresh on every accepted connection, so the subscription is
  // renewed after each reconnection, with the topic as it is now.
  MQTT->Subscribe(Utf16ToUtf8(SubEdit->Text()), TMQTTQOSType::qtAT_MOST_ONCE);
}

void TMarquoGoogInt::MQTTMon(TComponent &, const std::u16string &aStr) { AppendStampedLog(aStr); }

void TMarquoGoogInt::MQTTMsg(TComponent &, std::string_view aTopic, std::string_view aMessage,
                             TMQTTQOSType aQos, bool aRetained) {
  FHandler->MQTTMsg(aTopic, aMessage, static_cast<int>(aQos), aRetained);
}

void TMarquoGoogInt::CheckConnection(const std::u16string &aWhy) {
  // A bridge without a user name never connects, so it has nothing to check.
  if (!MQTT->Enabled())
    return;
  AppendStampedLog(aWhy);
  MQTT->CheckConnection();
}

void TMarquoGoogInt::Button1Click(TComponent &) { MQTTConnect(); }

void TMarquoGoogInt::Button2Click(TComponent &) {
  if (FView != nullptr)
    FView->Minimize();
}

void TMarquoGoogInt::Button3Click(TComponent &) { MarquoGoogInt->Save(); }

void TMarquoGoogInt::TrayIcon1DblClick(TComponent &) {
  if (FView != nullptr)
    FView->ShowNormal();
}

void TMarquoGoogInt::sh1Click(TComponent &Sender) { TrayIcon1DblClick(Sender); }

void TMarquoGoogInt::close1Click(TComponent &) {
  if (FView != nullptr)
    FView->Terminate();
}

std::u16string TMarquoGoogInt::TimeStamp() { return FTimeStamp ? FTimeStamp() : std::u16string(); }

std::u16string TMarquoGoogInt::ListText(TPhraseList aList) {
  switch (aList) {
  case TPhraseList::plFind:
    return EditFind->Text();
  case TPhraseList::plList:
    return EditList->Text();
  case TPhraseList::plVolume:
    return EditVolume->Text();
  case TPhraseList::plFunction:
    return EditFunction->Text();
  case TPhraseList::plRun:
    return EditRun->Text();
  }
  return {};
}

} // namespace marquo

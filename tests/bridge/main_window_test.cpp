// The main window's logic on the fake loop, with the test playing the broker
// behind a scripted connection and a recording frontend and local system:
// start, connection, subscription, messages, the buttons and the menu, and
// the settings kept across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_platform.hpp"
#include "bridge/main_window.hpp"
#include "bridge/main_window_view.hpp"
#include "bridge/recording_platform.hpp"
#include "bridge/time_stamp.hpp"
#include "common/utf.hpp"
#include "loop/fake_event_loop.hpp"
#include "net/fake_socket.hpp"
#include "settings/ini_file.hpp"
#include "tests/mqtt/mqtt_test_util.hpp"
#include "tests/settings/settings_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using marquo::FakeEventLoop;
using marquo::FakeSocketScript;
using marquo::TMarquoGoogInt;
using marquo::TRecordedAction;
using marquo::Utf16ToUtf8;
using marquo::testing::TempFolder;

// A PUBLISH at QoS 0 as the broker sends it.
std::string PublishPacket(const std::string &aTopic, const std::string &aPayload,
                          bool aRetained = false) {
  std::string body;
  body.push_back(static_cast<char>(aTopic.size() >> 8));
  body.push_back(static_cast<char>(aTopic.size() & 0xFF));
  body += aTopic + aPayload;
  std::string packet(1, static_cast<char>(aRetained ? 0x31 : 0x30));
  std::size_t length = body.size();
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    if (length > 0)
      digit |= 0x80;
    packet.push_back(static_cast<char>(digit));
  } while (length > 0);
  return packet + body;
}

std::string Envelope(const std::string &anAction, const std::string &aWhat) {
  return "{\"data\":[\"{\\\"action\\\":\\\"" + anAction + "\\\",\\\"what\\\":\\\"" + aWhat +
         "\\\"}\"]}";
}

// The ten edit fields whose texts are kept settings.
std::vector<marquo::TEdit *> EditFields(const TMarquoGoogInt &aWindow) {
  return {aWindow.HostEdit,     aWindow.PortEdit, aWindow.UserEdit, aWindow.PassEdit,
          aWindow.SubEdit,      aWindow.EditFind, aWindow.EditList, aWindow.EditVolume,
          aWindow.EditFunction, aWindow.EditRun};
}

class RecordingView : public marquo::TMainWindowView {
public:
  std::vector<std::string> calls;
  void ShowNormal() override { calls.push_back("show"); }
  void Minimize() override { calls.push_back("minimize"); }
  void Terminate() override { calls.push_back("terminate"); }
};

class MainWindowTest : public ::testing::Test {
protected:
  // A window on the fake loop and a fresh connection script, in aFolder.
  std::unique_ptr<TMarquoGoogInt> MakeWindow() {
    script = std::make_shared<FakeSocketScript>();
    auto window = std::make_unique<TMarquoGoogInt>(marquo::TMainWindowParts{
        loop, platform, platform, folder.Folder(), [] { return std::u16string(u"T"); },
        marquo::MakeFakeSocketBackend(loop, script)});
    window->SetView(&view);
    return window;
  }

  // Writes the settings file the way a save would leave it.
  void WriteSettings(const std::vector<std::pair<std::u16string, std::u16string>> &aValues) {
    marquo::TIniFile ini(folder.File(std::u16string(marquo::kSettingsFileName)));
    for (const auto &[key, value] : aValues)
      ini.WriteString(u"MarquoGoogInt", key, value);
  }

  std::vector<std::string> Log(const TMarquoGoogInt &aWindow) {
    std::vector<std::string> lines;
    for (const std::u16string &line : aWindow.Memo1->Lines())
      lines.push_back(Utf16ToUtf8(line));
    return lines;
  }

  // The packets the client sent since the last call, as the broker reads
  // them.
  std::vector<std::string> Sent() {
    recorder.Lines.clear();
    broker.Parse(script->Sent.substr(seen));
    seen = script->Sent.size();
    std::vector<std::string> packets;
    for (const std::string &line : recorder.Lines)
      if (line.rfind("Header", 0) != 0)
        packets.push_back(line);
    return packets;
  }

  // Opens the window with a user name saved and lets the broker accept.
  std::unique_ptr<TMarquoGoogInt> OpenOnline() {
    WriteSettings({{u"UserEdit", u"cabinet"}, {u"HostEdit", u"10.0.0.1"}});
    auto window = MakeWindow();
    window->Open();
    loop.Advance(100ms);
    script->Deliver(marquo::test::Bytes("20 02 00 00"));
    loop.RunPending();
    return window;
  }

  TempFolder folder;
  FakeEventLoop loop;
  marquo::TRecordingPlatform platform;
  RecordingView view;
  std::shared_ptr<FakeSocketScript> script;
  marquo::TMQTTParser broker;
  marquo::test::EventRecorder recorder{broker};
  std::size_t seen = 0;
};

// A first start has no settings file: the design's values stay, nothing is
// attempted, and the log holds its two first lines and why.
TEST_F(MainWindowTest, FirstStartKeepsTheDefaultsAndDoesNotConnect) {
  auto window = MakeWindow();
  window->Open();
  loop.Advance(10s);
  EXPECT_EQ(script->Opens, 0);
  EXPECT_FALSE(window->MQTT->Enabled());
  // The owner is told once why nothing happens.
  EXPECT_EQ(Log(*window),
            (std::vector<std::string>{"Flinto Marquo google home/mini bridge.", "Log:",
                                      "T :not connecting: the user name is empty; enter one, "
                                      "save the settings and start the bridge again"}));
  EXPECT_EQ(window->HostEdit->Text(), marquo::kDefaultBrokerHost);
  EXPECT_EQ(window->SubEdit->Text(), u"Flinto/ga");
  EXPECT_FALSE(window->Button1->Visible);
}

// The user name decides whether the bridge connects; the port field is read
// as a number, with 1883 for any text that is not one.
TEST_F(MainWindowTest, SettingsDecideTheConnection) {
  struct Row {
    std::u16string user, port;
    bool connects;
    std::uint16_t port_used;
  };
  const std::vector<Row> rows = {
      {u"", u"1884", false, 0},          {u" ", u"1884", true, 1884},
      {u"cabinet", u"abc", true, 1883},  {u"cabinet", u"", true, 1883},
      {u"cabinet", u"$75C", true, 1884}, {u"cabinet", u"1884 ", true, 1883},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(u"user '" + row.user + u"' port '" + row.port + u"'"));
    WriteSettings({{u"HostEdit", u"10.0.0.1"}, {u"UserEdit", row.user}, {u"PortEdit", row.port}});
    auto window = MakeWindow();
    window->Open();
    loop.Advance(100ms);
    EXPECT_EQ(script->Opens, row.connects ? 1 : 0);
    if (row.connects) {
      EXPECT_EQ(script->LastPort, row.port_used);
      const std::vector<std::string> log = Log(*window);
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "T :Connecting to 10.0.0.1 on Port " + std::to_string(row.port_used)),
                log.end());
    } else {
      EXPECT_EQ(Log(*window).size(), 3u);
    }
    window->Close();
  }
}

// Every accepted connection is logged and subscribes to the topic field as
// it is then, so an edited topic takes effect at the next reconnection.
TEST_F(MainWindowTest, EveryAcceptedConnectionSubscribesToTheTopicField) {
  auto window = OpenOnline();
  {
    const std::vector<std::string> log = Log(*window);
    const auto accepted = std::find(log.begin(), log.end(), "T :Connection ACCEPTED");
    ASSERT_NE(accepted, log.end());
    EXPECT_NE(std::find(accepted, log.end(), "now online:"), log.end());
  }
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("user=cabinet"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[1], "Subscribe id=1 Flinto/ga:0");

  window->SubEdit->SetText(u"Cabinet/voice");
  script->PeerClose();
  loop.RunPending();
  loop.Advance(6s);
  EXPECT_EQ(script->Opens, 2);
  script->Deliver(marquo::test::Bytes("20 02 00 00"));
  loop.RunPending();
  const std::vector<std::string> log = Log(*window);
  EXPECT_EQ(std::count(log.begin(), log.end(), "now online:"), 2);
  sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "Subscribe id=2 Cabinet/voice:0");
}

// Messages reach the command handling with the lists as the fields hold
// them now, saved or not.
TEST_F(MainWindowTest, MessagesAreCarriedOutWithTheFieldsLists) {
  auto window = OpenOnline();
  const std::u16string batch = folder.Folder() + u"launch" +
                               std::u16string(marquo::kPathSeparator) + u"backglass" +
                               std::u16string(marquo::kBatchExtension);
  platform.existingFiles.insert(batch);
  script->Deliver(PublishPacket("Flinto/ga", Envelope("process", "Set Volume 40")));
  loop.RunPending();
  window->EditVolume->SetText(u"Loudness");
  script->Deliver(PublishPacket("Flinto/ga", Envelope("process", "Loudness 30")));
  script->Deliver(PublishPacket("Flinto/ga", Envelope("process", "Run Backglass")));
  loop.RunPending();
  const std::vector<TRecordedAction> expected = {
      {TRecordedAction::kVolume, 40, {}},
      {TRecordedAction::kVolume, 30, {}},
      {TRecordedAction::kStart, 0, batch},
  };
  EXPECT_EQ(platform.actions, expected);
  const std::vector<std::string> log = Log(*window);
  EXPECT_NE(std::find(log.begin(), log.end(), "processed volume ->  30"), log.end());
}

// A retained message is the broker's replay of an old command: it is logged
// but not carried out, so a stored "run" or "shut down" does not repeat
// itself at every reconnection.
TEST_F(MainWindowTest, RetainedMessageIsLoggedAndNotCarriedOut) {
  auto window = OpenOnline();
  const std::string payload = Envelope("volume", "20");
  script->Deliver(PublishPacket("Flinto/ga", payload, true));
  loop.RunPending();
  EXPECT_TRUE(platform.actions.empty());
  const std::vector<std::string> log = Log(*window);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "T :" + payload);
  EXPECT_EQ(log.back(), Utf16ToUtf8(marquo::kRetainedMessageLine));
}

TEST_F(MainWindowTest, ButtonsAndMenuAskTheView) {
  struct Row {
    const char *what;
    std::function<void(TMarquoGoogInt &)> act;
    const char *call;
  };
  const std::vector<Row> rows = {
      {"OK", [](TMarquoGoogInt &w) { w.Button2->Click(); }, "minimize"},
      {"icon double-click", [](TMarquoGoogInt &w) { w.TrayIcon1->DblClick(); }, "show"},
      {"show", [](TMarquoGoogInt &w) { w.sh1->Click(); }, "show"},
      {"close", [](TMarquoGoogInt &w) { w.close1->Click(); }, "terminate"},
  };
  auto window = MakeWindow();
  window->Open();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    view.calls.clear();
    row.act(*window);
    EXPECT_EQ(view.calls, std::vector<std::string>{row.call});
  }
  EXPECT_EQ(window->TrayIcon1->PopupMenu->Items,
            (std::vector<marquo::TMenuItem *>{window->sh1, window->close1}));
}

// The hidden "Connect" button connects with the fields as they are.
TEST_F(MainWindowTest, ConnectButtonConnectsWithTheFields) {
  auto window = MakeWindow();
  window->Open();
  window->HostEdit->SetText(u"10.0.0.1");
  window->PortEdit->SetText(u"2000");
  window->Button1->Click();
  loop.Advance(100ms);
  EXPECT_EQ(script->Opens, 1);
  EXPECT_EQ(script->LastPort, 2000);
}

// Closing the window deactivates the client: DISCONNECT goes out and no
// timer is left to reconnect.
TEST_F(MainWindowTest, CloseSendsDisconnectAndStopsReconnecting) {
  auto window = OpenOnline();
  Sent();
  window->Close();
  EXPECT_EQ(Sent(), std::vector<std::string>{"Disconnect"});
  EXPECT_FALSE(window->MQTT->Enabled());
  loop.Advance(60s);
  EXPECT_EQ(script->Opens, 1);
}

// What the system says about sleep and the network reaches the log, and the
// client checks its connection; a bridge that never connects has nothing to
// check and logs nothing.
TEST_F(MainWindowTest, SystemNoticesCheckTheConnection) {
  auto window = OpenOnline();
  Sent();
  window->CheckConnection(u"The system resumed from sleep");
  EXPECT_EQ(Sent(), std::vector<std::string>{"Ping"});
  const std::vector<std::string> log = Log(*window);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "T :The system resumed from sleep");
  EXPECT_EQ(log.back(), "T :Checking the connection: the broker must answer within 5 seconds");
  window->Close();

  WriteSettings({{u"UserEdit", u""}});
  auto idle = MakeWindow();
  idle->Open();
  const std::size_t lines = Log(*idle).size();
  idle->CheckConnection(u"The network addresses changed");
  EXPECT_EQ(Log(*idle).size(), lines);
  idle->Close();
}

// "Save Settings" writes every edit field, and the next start brings each
// back.
TEST_F(MainWindowTest, SavedFieldsComeBackAtTheNextStart) {
  std::vector<std::u16string> saved;
  {
    auto window = MakeWindow();
    window->Open();
    int i = 0;
    for (marquo::TEdit *edit : EditFields(*window)) {
      // Blanks at the ends, quotes and an "=" are what a plain INI file
      // would lose.
      saved.push_back(u" \"value " + marquo::Utf8ToUtf16(std::to_string(i++)) + u"=x\" ");
      edit->SetText(saved.back());
    }
    window->Button3->Click();
    window->Close();
  }
  auto window = MakeWindow();
  window->Open();
  const std::vector<marquo::TEdit *> edits = EditFields(*window);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(Utf16ToUtf8(edits[i]->Name()));
    EXPECT_EQ(edits[i]->Text(), saved[i]);
  }
  window->Close();
}

// The TLS keys and Protocol have no field: they are read with the host and
// port, a relative path from the program folder, and a save leaves them as
// the owner typed them, also when the file holds none.
TEST_F(MainWindowTest, KeysWithoutAFieldAreReadWithTheHostAndKeptBySave) {
  const std::u16string absolute = folder.File(u"client.p12");
  const std::vector<std::pair<std::u16string, std::u16string>> keys = {
      {u"CAFile", u"certs/ca.pem"},
      {u"CertFile", absolute},
      {u"KeyFile", u"client.key"},
      {u"CertPassword", u" secret "},
      {u"Protocol", u"3.1.1"}};
  WriteSettings({{u"UserEdit", u"cabinet"}, {u"HostEdit", u"10.0.0.1"}});
  WriteSettings(keys);
  {
    auto window = MakeWindow();
    window->Open();
    const marquo::TTlsOptions &tls = window->MQTT->TlsOptions();
    EXPECT_EQ(tls.CAFile, Utf16ToUtf8(folder.Folder()) + "certs/ca.pem");
    EXPECT_EQ(tls.CertFile, Utf16ToUtf8(absolute));
    EXPECT_EQ(tls.KeyFile, Utf16ToUtf8(folder.Folder()) + "client.key");
    EXPECT_EQ(tls.CertPassword, " secret ");
    EXPECT_EQ(window->MQTT->Protocol(), marquo::TMQTTProtocol::V311);
    window->HostEdit->SetText(u"mqtts://broker.example");
    window->Button3->Click();
    window->Close();
  }
  const marquo::TIniFile ini(folder.File(std::u16string(marquo::kSettingsFileName)));
  for (const auto &[key, value] : keys) {
    SCOPED_TRACE(Utf16ToUtf8(key));
    EXPECT_EQ(ini.ReadString(u"MarquoGoogInt", key, u"(missing)"), value);
  }
  EXPECT_EQ(ini.ReadString(u"MarquoGoogInt", u"HostEdit", u""), u"mqtts://broker.example");

  // Without the keys a TLS connection has the system's roots and no client
  // certificate, and a save adds none of them.
  std::filesystem::remove(
      std::filesystem::path(folder.File(std::u16string(marquo::kSettingsFileName))));
  WriteSettings({{u"UserEdit", u"cabinet"}});
  auto window = MakeWindow();
  window->Open();
  EXPECT_EQ(window->MQTT->TlsOptions(), marquo::TTlsOptions());
  EXPECT_EQ(window->MQTT->Protocol(), marquo::TMQTTProtocol::Auto);
  window->Button3->Click();
  window->Close();
  const marquo::TIniFile plain(folder.File(std::u16string(marquo::kSettingsFileName)));
  EXPECT_EQ(plain.ReadString(u"MarquoGoogInt", u"CAFile", u"(missing)"), u"(missing)");
  EXPECT_EQ(plain.ReadString(u"MarquoGoogInt", u"Protocol", u"(missing)"), u"(missing)");
}

// A settings file larger than 1 MiB is junk that would take the start's time
// and memory to read: it is not read, the log says so, and the defaults
// apply; one of exactly 1 MiB is read as usual. The settings come
// first and the rest of the file is empty lines.
TEST_F(MainWindowTest, ASettingsFileOverOneMebibyteIsNotRead) {
  struct Row {
    std::size_t size;
    bool read;
  };
  // At the limit the file is still read; that row is the slow one, since
  // each key reads the whole file.
  const std::vector<Row> rows = {
      {2 * 1024 * 1024, false}, {1024 * 1024 + 1, false}, {1024 * 1024, true}};
  const std::u16string file = folder.File(std::u16string(marquo::kSettingsFileName));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.size);
    std::string text = "[MarquoGoogInt]\nUserEdit=cabinet\nHostEdit=10.0.0.9\n";
    text.resize(row.size, '\n');
    marquo::testing::WriteBytes(file, text);
    auto window = MakeWindow();
    window->Open();
    loop.Advance(100ms);
    const std::vector<std::string> log = Log(*window);
    const std::string refused = "T :The settings file " + Utf16ToUtf8(file) +
                                " is larger than 1 MiB; it is not read, and the defaults apply";
    EXPECT_EQ(std::count(log.begin(), log.end(), refused), row.read ? 0 : 1);
    EXPECT_EQ(window->HostEdit->Text(), row.read ? u"10.0.0.9" : marquo::kDefaultBrokerHost);
    EXPECT_EQ(window->MQTT->Enabled(), row.read);
    EXPECT_EQ(script->Opens, row.read ? 1 : 0);
    window->Close();
  }
}

// "Save Settings" on a refused file replaces it with the settings the
// window has, which the next start reads again.
TEST_F(MainWindowTest, SaveReplacesASettingsFileTooLargeToRead) {
  const std::u16string file = folder.File(std::u16string(marquo::kSettingsFileName));
  std::string junk = "[MarquoGoogInt]\nUserEdit=junk\n";
  junk.resize(2 * 1024 * 1024, '\n');
  marquo::testing::WriteBytes(file, junk);
  {
    auto window = MakeWindow();
    window->Open();
    window->UserEdit->SetText(u"cabinet");
    window->Button3->Click();
    window->Close();
  }
  EXPECT_LT(marquo::testing::ReadBytes(file).size(), 4096u);
  auto window = MakeWindow();
  window->Open();
  EXPECT_EQ(window->UserEdit->Text(), u"cabinet");
  EXPECT_EQ(window->HostEdit->Text(), marquo::kDefaultBrokerHost);
  window->Close();
}

// A folder where the settings file should be cannot be written, not even
// by a privileged user.
TEST_F(MainWindowTest, FailedSaveRaisesTheErrorTheViewShows) {
  const std::u16string file = folder.File(std::u16string(marquo::kSettingsFileName));
  std::filesystem::create_directory(std::filesystem::path(file));
  auto window = MakeWindow();
  window->Open();
  try {
    window->Button3->Click();
    ADD_FAILURE() << "a save over a folder succeeded";
  } catch (const std::exception &error) {
    EXPECT_EQ(error.what(), "Unable to write to " + Utf16ToUtf8(file));
  }
}

// Other installations read the settings file, so the real window must
// write the very file its design gives: the ten fields and the two menu
// items, in the order of the components.
TEST_F(MainWindowTest, DesignSavesTheKnownSettingsFile) {
  auto window = MakeWindow();
  window->Open();
  window->Button3->Click();

  EXPECT_EQ(Utf16ToUtf8(
                marquo::testing::ReadText(folder.File(std::u16string(marquo::kSettingsFileName)))),
            Utf16ToUtf8(marquo::testing::kDesignSettingsText));
}

// The error box's text and title rules.
TEST(ErrorBoxTest, TextAndTitle) {
  struct Row {
    std::u16string message, text;
  };
  const std::vector<Row> texts = {
      {u"Unable to write to C:\\a.ini", u"Unable to write to C:\\a.ini."},
      {u"Done.", u"Done."},
      {u"Why?", u"Why?."},
      {u"ends in a blank ", u"ends in a blank "},
      {u"ends in a dash-", u"ends in a dash-"},
      {u"", u"."},
  };
  for (const Row &row : texts) {
    SCOPED_TRACE(Utf16ToUtf8(row.message));
    EXPECT_EQ(marquo::ErrorBoxText(row.message), row.text);
  }
  const std::vector<Row> titles = {
      {u"C:\\Games\\Bridge\\MarquoGoogInt.exe", u"Marquogoogint"},
      {u"/opt/bridge/MarquoGoogInt", u"Marquogoogint"},
      {u"C:\\x.y\\ABC.Setup.exe", u"Abc"},
      {u"mqtt.exe", u"mqtt"},
  };
  for (const Row &row : titles) {
    SCOPED_TRACE(Utf16ToUtf8(row.message));
    EXPECT_EQ(marquo::ApplicationTitle(row.message), row.text);
  }
}

TEST(TimeStampTest, MidnightIsTheDateAlone) {
  EXPECT_EQ(marquo::ComposeTimeStamp(u"12/10/2026", u"6:00:07 PM", false),
            u"12/10/2026 6:00:07 PM");
  EXPECT_EQ(marquo::ComposeTimeStamp(u"12/10/2026", u"12:00:00 AM", true), u"12/10/2026");
}

} // namespace

/*
 * Drives TCommandHandler through MQTTMsg with envelopes like the voice service's, and checks two
 * things: the lines written to a recording log (compared as UTF-8 through Lines) and the actions a
 * recording platform was asked for. The fixture's phrase lists start as the defaults and can be
 * edited per test, and the platform's hooks (frontendRunning, existingFiles, fileExists,
 * volumeFailure, startFailure, acceptSearchText) choose what the system answers. Table tests run
 * every row on the one fixture, so each row clears log.lines and platform.actions first. Otherwise
 * a row would see what the rows before it left.
 */
#include "bridge/command_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "bridge/bridge_platform.hpp"
#include "bridge/recording_platform.hpp"
#include "common/utf.hpp"

namespace marquo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The folder ends with a backslash, so LaunchPath and the custom batch path are built by appending
// to it directly.
const std::u16string kFolder = u"C:\\Cab\\Bridge\\";

// The voice service's envelope: a JSON string holding the command object.
std::string Envelope(const std::string &anAction, const std::string &aWhat) {
  // The command object travels as a JSON string inside "data", so its quotes are escaped twice:
  // once for C++ and once for the inner JSON. For example, Envelope("volume", "40") yields
  // {"data":["{\"action\":\"volume\",\"what\":\"40\"}"]}. aWhat is pasted in unescaped, so a test
  // that wants a JSON escape inside the subject writes that escape itself.
  return "{\"data\":[\"{\\\"action\\\":\\\"" + anAction + "\\\",\\\"what\\\":\\\"" + aWhat +
         "\\\"}\"]}";
}

// Phrase lists that start as the defaults and can be edited per test.
class TEditableLists : public TPhraseLists {
public:
  // Per-list overrides. A list with no entry here reads as its default text.
  std::map<TPhraseList, std::u16string> texts;
  // Consults texts on every call, so a change a test makes between two messages is what the next
  // read returns.
  std::u16string ListText(TPhraseList aList) override {
    const auto it = texts.find(aList);
    return it != texts.end() ? it->second : TDefaultPhraseLists().ListText(aList);
  }
};

// The path the handler is expected to start for a launch name: kFolder, "launch", the separator,
// the name as given, then the batch extension. No character of aName is altered or checked here.
std::u16string LaunchPath(const std::u16string &aName) {
  return kFolder + u"launch" + std::u16string(kPathSeparator) + aName +
         std::u16string(kBatchExtension);
}

class CommandHandlerTest : public testing::Test {
protected:
  // Each payload's first log line is expected as "STAMP :" followed by the payload.
  TRecordingLog log{u"STAMP"};
  TEditableLists lists;
  TRecordingPlatform platform;
  // Declared after log, lists and platform, so those members are already constructed when the
  // handler is built with them. The one platform serves as both of its platform arguments.
  TCommandHandler handler{log, lists, platform, platform, kFolder};

  // Every message arrives on the same topic with QoS 0. Only the topic test gives the handler a
  // SubscribedFilter.
  void Handle(const std::string &aPayload, bool aRetained = false) {
    handler.MQTTMsg("voice/topic", aPayload, 0, aRetained);
  }

  // The log keeps UTF-16 lines; converting them lets expectations be written as narrow strings.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto &line : log.lines)
      lines.push_back(Utf16ToUtf8(line));
    return lines;
  }
};

using TAction = TRecordedAction;

} // namespace

// Readable failure messages for recorded actions.
void PrintTo(const TRecordedAction &anAction, std::ostream *aStream) {
  // The names are indexed by anAction.kind, so a fifth kind of recorded action would need a fifth
  // name here.
  static const char *const kKinds[] = {"search", "function", "volume", "start"};
  *aStream << kKinds[anAction.kind] << ' ' << anAction.number << " \"" << Utf16ToUtf8(anAction.text)
           << '"';
}

namespace {

// Each row sends one envelope. It expects the stamp line, then the "processed" line if the row
// gives one, then the reason line if the row gives one, and exactly the listed actions.
TEST_F(CommandHandlerTest, SpokenPhrasesResolveToOneAction) {
  struct Row {
    const char *name;
    std::string action;
    std::string what;
    std::string processed; // the "processed" log line, empty when none is expected
    std::vector<TAction> actions;
    std::string why = {}; // the line that says why nothing was done, if any
  };
  // The order in which the handler is expected to name the known function words when one is
  // unknown.
  const std::string functions = "launch, system, home, exit, quit, info, help, record, restart, "
                                "special, lockdown, close, custom, shutdown";
  const std::string actionsKnown = " is unknown; the actions are process, find, list, volume, do "
                                   "and run";
  // Rows through "process" show how a phrase match works. The remainder keeps its leading blank in
  // the log, while the action gets it trimmed: "Set Volume 40" leaves " 40", which is logged as
  // "->  40" and set as 40. Rows under the later comment use "what" exactly as received, with no
  // trimming or lower-casing. That is why " 40 " is no number there and "Launch" is no function
  // word.
  const Row rows[] = {
      {"volume keeps the blank in the log and trims for the action",
       "process",
       "Set Volume 40",
       "processed volume ->  40",
       {{TAction::kVolume, 40, u""}}},
      {"first find item wins and the subject is lower-cased",
       "process",
       "Find Game Castle Quest",
       "processed find ->  game castle quest",
       {{TAction::kSearch, 1, u"{ \"FN\":1, \"SS\":\"game castle quest\" }"}}},
      {"the list list cannot match what the find list left",
       "process",
       "Find Playlist Classics",
       "processed find ->  playlist classics",
       {{TAction::kSearch, 1, u"{ \"FN\":1, \"SS\":\"playlist classics\" }"}}},
      {"a playlist phrase",
       "process",
       "Playlist Classics",
       "processed list ->  classics",
       {{TAction::kSearch, 2, u"{ \"FN\":2, \"SS\":\"classics\" }"}}},
      {"a phrase equal to an item is no match",
       "process",
       "Volume",
       "processed process -> Volume",
       {},
       "not carried out: the sentence matches no phrase list"},
      {"function word reaches the frontend",
       "process",
       "Function Launch",
       "processed do ->  launch",
       {{TAction::kFunction, 7, u""}}},
      {"exit",
       "process",
       "Function Exit",
       "processed do ->  exit",
       {{TAction::kFunction, 15, u""}}},
      {"custom runs the custom batch",
       "process",
       "Do custom",
       "processed do ->  custom",
       {{TAction::kStart, 0, kFolder + u"customvoice" + std::u16string(kBatchExtension)}}},
      {"unknown function word does nothing",
       "process",
       "Function Dance",
       "processed do ->  dance",
       {},
       "not carried out: the function \"dance\" is unknown; the functions are " + functions},
      {"the subject is trimmed before matching",
       "process",
       "  Set Volume 7  ",
       "processed volume ->  7",
       {{TAction::kVolume, 7, u""}}},
      {"nothing matches an empty subject",
       "process",
       "",
       "processed process -> ",
       {},
       "not carried out: the sentence matches no phrase list"},
      {"an unreadable volume does nothing",
       "process",
       "Volume loud",
       "processed volume ->  loud",
       {},
       "not carried out: the volume \"loud\" is not a number"},
      // Not through "process": used exactly as received.
      {"direct volume", "volume", "40", "", {{TAction::kVolume, 40, u""}}},
      {"direct volume 100", "volume", "100", "", {{TAction::kVolume, 100, u""}}},
      {"direct volume above 100 is not asked of the system",
       "volume",
       "150",
       "",
       {},
       "volume not set: the level 150 is outside 0 to 100"},
      {"direct negative volume is not asked of the system",
       "volume",
       "-5",
       "",
       {},
       "volume not set: the level -5 is outside 0 to 100"},
      {"a spoken volume above 100",
       "process",
       "Set Volume 101",
       "processed volume ->  101",
       {},
       "volume not set: the level 101 is outside 0 to 100"},
      {"direct volume that is no number",
       "volume",
       "abc",
       "",
       {},
       "not carried out: the volume \"abc\" is not a number"},
      {"direct volume is not trimmed",
       "volume",
       " 40 ",
       "",
       {},
       "not carried out: the volume \" 40 \" is not a number"},
      {"direct find keeps its case",
       "find",
       "Castle Quest",
       "",
       {{TAction::kSearch, 1, u"{ \"FN\":1, \"SS\":\"Castle Quest\" }"}}},
      {"direct list with an empty subject",
       "list",
       "",
       "",
       {{TAction::kSearch, 2, u"{ \"FN\":2, \"SS\":\"\" }"}}},
      {"function words are case-sensitive",
       "do",
       "Launch",
       "",
       {},
       "not carried out: the function \"Launch\" is unknown; the functions are " + functions},
      {"quit posts the exit code", "do", "quit", "", {{TAction::kFunction, 15, u""}}},
      {"actions are case-sensitive",
       "Process",
       "Set Volume 40",
       "",
       {},
       "not carried out: the action \"Process\"" + actionsKnown},
      {"an unknown action does nothing",
       "dance",
       "now",
       "",
       {},
       "not carried out: the action \"dance\"" + actionsKnown},
      {"an empty action does nothing",
       "",
       "find x",
       "",
       {},
       "not carried out: the command has no \"action\""},
  };
  // Rows share the fixture, so the log and the recorded actions are emptied before each one.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    platform.actions.clear();
    const std::string payload = Envelope(row.action, row.what);
    Handle(payload);
    std::vector<std::string> expected = {"STAMP :" + payload};
    if (!row.processed.empty())
      expected.push_back(row.processed);
    if (!row.why.empty())
      expected.push_back(row.why);
    EXPECT_EQ(Lines(), expected);
    // The whole vector is compared, so an extra action fails a row as surely as a missing one.
    EXPECT_EQ(platform.actions, row.actions);
  }
}

// Whether the frontend runs must not change how a launch batch is found or started. The batch file
// is made to exist in both passes.
TEST_F(CommandHandlerTest, RunLooksForTheLaunchBatchWithOrWithoutTheFrontend) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "frontend running" : "frontend not running");
    log.lines.clear();
    platform.actions.clear();
    platform.frontendRunning = running;
    platform.existingFiles = {LaunchPath(u"backglass")};
    const std::string payload = Envelope("process", "Run Backglass");
    Handle(payload);
    EXPECT_THAT(Lines(), ElementsAre("STAMP :" + payload, "processed run ->  backglass",
                                     "running: " + Utf16ToUtf8(LaunchPath(u"backglass"))));
    EXPECT_THAT(platform.actions,
                ElementsAre(TAction{TAction::kStart, 0, LaunchPath(u"backglass")}));
  }
}

TEST_F(CommandHandlerTest, MissingLaunchBatchIsLoggedButNotStarted) {
  // The "running:" line is written before the existence check, so a missing batch still shows its
  // full path, followed by the reason it was not run.
  Handle(Envelope("run", "nothing"));
  const std::vector<std::string> lines = Lines();
  // The first element, the stamp line, is not checked here.
  EXPECT_THAT(lines, ElementsAre(testing::_, "running: " + Utf16ToUtf8(LaunchPath(u"nothing")),
                                 "not run: the file does not exist"));
  EXPECT_THAT(platform.actions, IsEmpty());
}

// The platform is told to refuse the volume or the start with a given text, and the handler must
// put that text in its log. The last row has both texts empty and expects no line after the
// payload's own.
TEST_F(CommandHandlerTest, ALocalActionTheSystemRefusesIsLoggedWithItsReason) {
  struct Row {
    const char *name;
    std::string payload;
    std::u16string volumeFailure;
    std::u16string startFailure;
    std::vector<std::string> after; // the lines after the payload's
  };
  // The custom batch sits directly in kFolder, not in the launch folder. Its failure line names
  // the file because no "running:" line comes before it.
  const std::string custom =
      Utf16ToUtf8(kFolder + u"customvoice" + std::u16string(kBatchExtension));
  const Row rows[] = {
      {"no playback device",
       Envelope("volume", "40"),
       u"no playback device",
       u"",
       {"volume not set: no playback device"}},
      {"a spoken volume the device refuses",
       Envelope("process", "Set Volume 40"),
       u"the playback device refused the level: E_INVALIDARG",
       u"",
       {"processed volume ->  40", "volume not set: the playback device refused the level: "
                                   "E_INVALIDARG"}},
      {"a launch batch that cannot start",
       Envelope("run", "backglass"),
       u"",
       u"Access is denied (0x00000005)",
       {"running: " + Utf16ToUtf8(LaunchPath(u"backglass")),
        "not run: Access is denied (0x00000005)"}},
      {"the custom batch that cannot start, which names its file",
       Envelope("do", "custom"),
       u"",
       u"No such file or directory",
       {"not run: " + custom + ": No such file or directory"}},
      {"a volume set and a batch started say nothing more", Envelope("volume", "40"), u"", u"", {}},
  };
  // Set once before the loop, because only the "run backglass" row needs the file to exist.
  platform.existingFiles = {LaunchPath(u"backglass")};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    platform.actions.clear();
    platform.volumeFailure = row.volumeFailure;
    platform.startFailure = row.startFailure;
    Handle(row.payload);
    std::vector<std::string> expected = {"STAMP :" + row.payload};
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    EXPECT_EQ(Lines(), expected);
    // The action was asked for: the failure is the system's.
    EXPECT_EQ(platform.actions.size(), 1u);
  }
}

TEST_F(CommandHandlerTest, LaunchNamesThatCouldLeaveTheLaunchFolderOrForgeALogLineAreRefused) {
  struct Row {
    const char *name;
    std::u16string batName;
    std::u16string shown; // in the log line
  };
  // The NUL row is built with an explicit length of 3, since a literal would end the string at the
  // NUL.
  const Row rows[] = {
      {"backslash path", u"..\\..\\Windows\\x", u"..\\..\\Windows\\x"},
      {"slash path", u"../x", u"../x"},
      {"plain folder part", u"sub\\x", u"sub\\x"},
      {"drive", u"C:x", u"C:x"},
      {"absolute", u"C:\\temp\\x", u"C:\\temp\\x"},
      {"embedded U+0000 would cut the extension off", std::u16string(u"x\0y", 3), u"x\\u0000y"},
      {"a line break cannot forge a log line", u"a/b\r\nrunning: C:\\x.bat",
       u"a/b\\u000d\\u000arunning: C:\\x.bat"},
      {"a line break alone is refused", u"x\r\nrunning: forged", u"x\\u000d\\u000arunning: forged"},
      {"a lone line feed", u"x\ny", u"x\\u000ay"},
      {"U+0001", u"\u0001", u"\\u0001"},
      {"a tab", u"two\twords", u"two\\u0009words"},
      {"U+001F", u"x\u001f", u"x\\u001f"},
      {"DEL", u"del\u007f", u"del\\u007f"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    platform.fileExists = [](const std::u16string &) { return true; };
    // Called directly, without a message, so the name reaches the check exactly as written in the
    // row.
    handler.RunLaunchBatch(row.batName);
    EXPECT_THAT(log.lines, ElementsAre(std::u16string(kRefusedLaunchLine) + row.shown));
    EXPECT_THAT(platform.actions, IsEmpty());
  }
}

// Each name is tried with its batch present and absent. In both cases the path is logged first,
// and only an existing file is started.
TEST_F(CommandHandlerTest, LaunchNamesThatStayInTheLaunchFolderRunWhenTheFileExists) {
  // The empty name and ".." become ".bat" and "...bat" in the launch folder;
  // a blank is no control character.
  for (const std::u16string name : {u"backglass", u"two words", u"a.b", u"...x", u"caf\u00e9", u"",
                                    u"..", u"\u30b2\u30fc\u30e0", u" "}) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    for (bool exists : {true, false}) {
      SCOPED_TRACE(exists ? "the file exists" : "no such file");
      log.lines.clear();
      platform.actions.clear();
      // Cleared each time, so the "no such file" pass cannot find a file the previous name's pass
      // added.
      platform.existingFiles.clear();
      if (exists)
        platform.existingFiles.insert(LaunchPath(name));
      handler.RunLaunchBatch(name);
      if (exists) {
        EXPECT_THAT(log.lines, ElementsAre(u"running: " + LaunchPath(name)));
        EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kStart, 0, LaunchPath(name)}));
      } else {
        EXPECT_THAT(log.lines, ElementsAre(u"running: " + LaunchPath(name),
                                           u"not run: the file does not exist"));
        EXPECT_THAT(platform.actions, IsEmpty());
      }
    }
  }
}

// The direct "run" action passes "" and ".." on unchanged, so they resolve to the same paths as in
// the direct RunLaunchBatch test.
TEST_F(CommandHandlerTest, EmptyAndParentNamesReachTheLaunchFolderThroughAMessage) {
  platform.existingFiles = {LaunchPath(u""), LaunchPath(u"..")};
  Handle(Envelope("run", ""));
  Handle(Envelope("run", ".."));
  EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kStart, 0, LaunchPath(u"")},
                                            TAction{TAction::kStart, 0, LaunchPath(u"..")}));
}

// Without the frontend nothing is posted, and the log says why.
TEST_F(CommandHandlerTest, RequestsWithoutTheFrontendAreNotSentAndSaySo) {
  // With no frontend, function words, the custom batch, a spoken find and a direct list each end
  // in the same "not sent" line. The actions are checked once after the loop, so none of the four
  // may record anything.
  platform.frontendRunning = false;
  for (const std::string &payload :
       {Envelope("do", "launch"), Envelope("do", "custom"),
        Envelope("process", "Find Game Castle Quest"), Envelope("list", "classics")}) {
    SCOPED_TRACE(payload);
    log.lines.clear();
    Handle(payload);
    EXPECT_EQ(Lines().back(),
              "not sent: the frontend is not running (no control window FMQControlForm)");
  }
  EXPECT_THAT(platform.actions, IsEmpty());
}

TEST_F(CommandHandlerTest, ASearchTheFrontendCannotBeGivenIsLogged) {
  // The platform refuses the search text. The log line repeats the whole request text built for
  // the frontend.
  platform.acceptSearchText = false;
  Handle(Envelope("find", "x"));
  EXPECT_THAT(Lines().back(), "not sent to the frontend: { \"FN\":1, \"SS\":\"x\" }");
}

// Each row shows the first check a payload fails, after which the message is dropped with only its
// stamp and reason logged. The final message proves the handler still works afterwards.
TEST_F(CommandHandlerTest, MalformedMessagesAreLoggedAndDroppedWithTheReason) {
  struct Row {
    const char *name;
    std::string payload;
    std::string why;
  };
  // The reason given when the outer object lacks a "data" array, including for an empty payload
  // and a bare word.
  const std::string noData = "not carried out: the message has no \"data\" array";
  // The reason given when "data" holds no usable command object: empty, null, a plain string, or
  // an object without "action".
  const std::string noAction = "not carried out: the command has no \"action\"";
  const Row rows[] = {
      {"empty object", "{}", noData},
      // The reader takes a bare word for a string, which has no members.
      {"plain word", "hello", noData},
      {"unterminated object", "{\"data\":[\"x\"", "not carried out: the message is not JSON"},
      {"data is not an array", "{\"data\":\"x\"}", noData},
      {"member names are case-sensitive", "{\"Data\":[\"{\\\"action\\\":\\\"volume\\\"}\"]}",
       noData},
      {"empty data array", "{\"data\":[]}", noAction},
      {"null element", "{\"data\":[null]}", noAction},
      {"element that does not parse", "{\"data\":[\"{\\\"action\\\"\"]}",
       "not carried out: element 0 of \"data\" is not a JSON command"},
      {"command that is a string", "{\"data\":[\"hello\"]}", noAction},
      {"command without an action", "{\"data\":[\"{\\\"what\\\":\\\"40\\\"}\"]}", noAction},
      {"empty payload", "", noData},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    Handle(row.payload);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"STAMP :" + row.payload, row.why}));
    EXPECT_THAT(platform.actions, IsEmpty());
  }
  // The handler goes on with the next message as if nothing had happened.
  Handle(Envelope("volume", "30"));
  EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kVolume, 30, u""}));
}

// The refusal that follows the log line of a payload too long to be a
// command; the number is the limit in bytes.
const std::string kOversizeLine =
    "not carried out: a message of more than 65536 bytes cannot be a voice command";

// aPayload followed by blanks up to aSize bytes; the blanks after the JSON
// text do not change what it says.
std::string PaddedTo(std::string aPayload, std::size_t aSize) {
  // resize pads with blanks here because every call asks for more than the payload's length.
  aPayload.resize(aSize, ' ');
  return aPayload;
}

// Shows two separate rules. The log shows a payload of up to 1024 bytes whole; from 1025 bytes on,
// it shows the first 256 bytes, "... ", and the total size. Payloads up to 65536 bytes are
// handled, while 65537 bytes and more are refused for size. A retained message is logged and then
// refused with retainedLine. When a retained message is also oversize, only the size refusal
// appears, so size is checked first.
TEST_F(CommandHandlerTest, RetainedAndOversizeMessagesAreLoggedButNotCarriedOut) {
  const std::string command = Envelope("volume", "30");
  const std::string atLimit = PaddedTo(command, 65536);
  const std::string shownWhole = PaddedTo(command, 1024);
  const std::string shownShort = PaddedTo(command, 1025);
  const std::string overLimit = PaddedTo(command, 65537);
  // The log shows the text of the first 256 bytes of a payload that is too
  // long, as characters of the payload code page like every payload.
  std::string overLimitHigh(300, '\xE9');
  // The expected shown part is built by converting the first 256 bytes with PayloadToText, the
  // same conversion the stamp line uses, before the string is padded to 70000.
  const std::string highShown = Utf16ToUtf8(PayloadToText(overLimitHigh.substr(0, 256)));
  overLimitHigh = PaddedTo(overLimitHigh, 70000);
  // The refusal line expected after a retained message's stamp.
  const std::string retainedLine = Utf16ToUtf8(std::u16string(kRetainedMessageLine));
  struct Row {
    const char *name;
    std::string payload;
    bool retained;
    std::vector<std::string> lines;
    std::vector<TAction> actions;
  };
  const Row rows[] = {
      {"a retained command", command, true, {"STAMP :" + command, retainedLine}, {}},
      {"a retained message that is no command", "hello", true, {"STAMP :hello", retainedLine}, {}},
      {"a retained empty message", "", true, {"STAMP :", retainedLine}, {}},
      // A payload longer than a command needs is shown shortened, and still
      // handled whole.
      {"a command the log shows whole",
       shownWhole,
       false,
       {"STAMP :" + shownWhole},
       {{TAction::kVolume, 30, u""}}},
      {"a command the log shows shortened",
       shownShort,
       false,
       {"STAMP :" + shownShort.substr(0, 256) + "... (1025 bytes)"},
       {{TAction::kVolume, 30, u""}}},
      {"a command of exactly the limit",
       atLimit,
       false,
       {"STAMP :" + atLimit.substr(0, 256) + "... (65536 bytes)"},
       {{TAction::kVolume, 30, u""}}},
      {"a retained command of exactly the limit",
       atLimit,
       true,
       {"STAMP :" + atLimit.substr(0, 256) + "... (65536 bytes)", retainedLine},
       {}},
      {"a command one byte over the limit",
       overLimit,
       false,
       {"STAMP :" + overLimit.substr(0, 256) + "... (65537 bytes)", kOversizeLine},
       {}},
      {"an oversize retained command is refused once, for its size",
       overLimit,
       true,
       {"STAMP :" + overLimit.substr(0, 256) + "... (65537 bytes)", kOversizeLine},
       {}},
      {"bytes above 0x7F in the shown part",
       overLimitHigh,
       false,
       {"STAMP :" + highShown + "... (70000 bytes)", kOversizeLine},
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    platform.actions.clear();
    Handle(row.payload, row.retained);
    EXPECT_EQ(Lines(), row.lines);
    EXPECT_EQ(platform.actions, row.actions);
  }
  // Neither kind of refusal affects the next message.
  platform.actions.clear();
  Handle(command);
  EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kVolume, 30, u""}));
}

// The size check must come before any parsing, so the payload is refused unread. The shown part is
// the 10-byte head plus 246 commas, which makes 256 bytes. The total is 10 + 10,000,000 + 3 =
// 10,000,013 bytes.
TEST_F(CommandHandlerTest, APayloadBuiltToExhaustTheParserIsRefusedUnread) {
  // Ten million commas inside nested arrays: parsed, this costs seconds and
  // gigabytes on the thread the window shares.
  const std::string head = "{\"data\":[[";
  std::string payload = head + std::string(10'000'000, ',') + "]]}";
  Handle(payload);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"STAMP :" + head + std::string(256 - head.size(), ',') +
                                          "... (10000013 bytes)",
                                      kOversizeLine}));
  EXPECT_THAT(platform.actions, IsEmpty());
}

TEST_F(CommandHandlerTest, CommandObjectMayStandInDataItself) {
  // The command object may appear directly as the element of "data" rather than as a string.
  Handle("{\"data\":[{\"action\":\"volume\",\"what\":\"40\"}]}");
  // Here "what" is the number 40, and text after the closing brace is ignored; both messages set
  // the volume to 40.
  Handle("{\"data\":[{\"action\":\"volume\",\"what\":40}]} trailing text");
  EXPECT_THAT(platform.actions,
              ElementsAre(TAction{TAction::kVolume, 40, u""}, TAction{TAction::kVolume, 40, u""}));
}

TEST_F(CommandHandlerTest, PhraseListsAreReadAfreshForEveryMessage) {
  // Without quotes the blank splits "Set Volume" into two items, so "set"
  // matches first and leaves " volume 40", which reads as no number.
  lists.texts[TPhraseList::plVolume] = u"Set Volume,Volume";
  Handle(Envelope("process", "Set Volume 40"));
  // Index 0 is the stamp line, so index 1 is the "processed" line.
  EXPECT_EQ(Lines()[1], "processed volume ->  volume 40");
  EXPECT_THAT(platform.actions, IsEmpty());

  // Replacing the list entirely shows that the default items no longer count: only "Loudness"
  // does.
  lists.texts[TPhraseList::plVolume] = u"Loudness";
  Handle(Envelope("process", "Loudness 20"));
  EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kVolume, 20, u""}));
}

// The handler keeps each list split between messages; every edit, however
// small, must count with the very next message, and each list's edits only
// for that list. The rows run in order on one handler.
TEST_F(CommandHandlerTest, AnEditedListCountsWithTheNextMessage) {
  // Some edits keep the list text the same length ("Find" to "Seek", then "Seek" to "Seak"). A
  // change must therefore be noticed by its content, not its size. "SEEK" still matches "Seek
  // Castle" because matching ignores case.
  struct Row {
    const char *name;
    TPhraseList list;
    std::u16string text;
    std::string spoken;
    std::string processed;
  };
  const Row rows[] = {
      {"first message", TPhraseList::plFind, u"Find,Search", "Search Castle",
       "processed find ->  castle"},
      {"an item removed", TPhraseList::plFind, u"Find", "Search Castle",
       "processed process -> Search Castle"},
      {"an item of the same length as the old list", TPhraseList::plFind, u"Seek", "Seek Castle",
       "processed find ->  castle"},
      {"unchanged", TPhraseList::plFind, u"Seek", "Seek Castle", "processed find ->  castle"},
      {"one unit changed", TPhraseList::plFind, u"Seak", "Seek Castle",
       "processed process -> Seek Castle"},
      {"an item appended", TPhraseList::plFind, u"Seak,Seek", "Seek Castle",
       "processed find ->  castle"},
      {"only the case changed", TPhraseList::plFind, u"SEEK", "Seek Castle",
       "processed find ->  castle"},
      {"emptied", TPhraseList::plFind, u"", "Seek Castle", "processed process -> Seek Castle"},
      {"another list takes the same item", TPhraseList::plRun, u"Seek", "Seek Castle",
       "processed run ->  castle"},
      {"the other list back to its default", TPhraseList::plRun, u"Run,Batch", "Seek Castle",
       "processed process -> Seek Castle"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row edits only its own list. After the find list is emptied, the run list alone takes
    // "Seek", and setting the run list back to its default leaves no list that matches.
    lists.texts[row.list] = row.text;
    log.lines.clear();
    Handle(Envelope("process", row.spoken));
    // Guards the Lines()[1] read below against a message that logged only its stamp.
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(Lines()[1], row.processed);
  }
}

// A trace of "Do backglass now": the function list matches "Do" and leaves " backglass now". The
// quoted run item " backglass", blank included, matches that remainder and leaves " now". Because
// the run list comes later, it decides: the logged subject is " now" and the batch started is
// "now".
TEST_F(CommandHandlerTest, TheLastMatchingListDecides) {
  // What the function list leaves starts with a blank; a run item that
  // starts with one too matches it, so the run list decides.
  lists.texts[TPhraseList::plRun] = u"\" backglass\"";
  platform.existingFiles = {LaunchPath(u"now")};
  Handle(Envelope("process", "Do backglass now"));
  EXPECT_EQ(Lines()[1], "processed run ->  now");
  EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kStart, 0, LaunchPath(u"now")}));
}

// Voice services publish UTF-8: a name in any language reaches the frontend
// and the launch folder as spoken. A payload that is not UTF-8 is read as
// ANSI, as it always was.
TEST_F(CommandHandlerTest, PayloadsAreReadAsUtf8UnlessTheyAreNot) {
  // Each spoken name goes through a find and then a run. The expected subject is the lower-cased
  // text, and the run reaches the launch batch of that same name.
  struct Row {
    const char *name;
    std::string spoken; // the bytes in the payload
    std::u16string subject;
  };
  const Row rows[] = {
      {"French", "Pok\xC3\xA9mon", u"pok\u00e9mon"},
      {"German",
       "Stra\xC3\x9F"
       "e",
       u"stra\u00dfe"},
      {"Spanish", "A\xC3\xB1o", u"a\u00f1o"},
      {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
       u"\u03b5\u03bb\u03bb\u03ac\u03b4\u03b1"},
      {"Japanese", "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0", u"\u30b2\u30fc\u30e0"},
      // 0xE9 alone is no UTF-8; it is é in Windows-1252 and the usual ANSI
      // code pages.
      {"ANSI", "Caf\xE9", u"caf\u00e9"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.lines.clear();
    platform.actions.clear();
    Handle(Envelope("process", "Find " + row.spoken));
    ASSERT_EQ(platform.actions.size(), 1u);
    EXPECT_EQ(platform.actions[0].text, u"{ \"FN\":1, \"SS\":\"" + row.subject + u"\" }");
    // The single blank after "->" is the one the phrase match left in front of the subject.
    EXPECT_EQ(log.lines[1], u"processed find -> " + std::u16string(1, u' ') + row.subject);

    platform.actions.clear();
    // Only the batch for this row's subject exists, so the start proves the run used the decoded
    // name.
    platform.existingFiles = {LaunchPath(row.subject)};
    Handle(Envelope("process", "Run " + row.spoken));
    EXPECT_THAT(platform.actions,
                ElementsAre(TAction{TAction::kStart, 0, LaunchPath(row.subject)}));
  }
}

// Text from the network cannot write a line of its own: line breaks, escape
// sequences and the other control characters are shown, not obeyed.
TEST_F(CommandHandlerTest, ControlCharactersFromTheNetworkAreShownEscaped) {
  // In the stamp line, CR and LF appear as \r and \n, and the other control bytes as \x with two
  // upper-case hex digits. The escaped text therefore stays on one line.
  Handle("{\"x\":1}\nConnection ACCEPTED\r\n\x1B]0;owned\x07\x7F");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "STAMP :{\"x\":1}\\nConnection ACCEPTED\\r\\n\\x1B]0;owned\\x07\\x7F",
                         "not carried out: the message has no \"data\" array"}));
  log.lines.clear();
  // A JSON escape puts the line break into the subject itself.
  Handle(Envelope("process", "Set Volume x\\\\nrunning: C:\\\\\\\\evil.bat"));
  // No line of the log may contain a raw CR or LF.
  for (const std::u16string &line : log.lines)
    EXPECT_EQ(line.find_first_of(u"\r\n"), std::u16string::npos) << Utf16ToUtf8(line);
  EXPECT_EQ(Lines()[1], "processed volume ->  x\\nrunning: c:\\evil.bat");
}

// The window tells the handler what it subscribed to: a broker can send
// anything, and a message on another topic is not a command for us.
TEST_F(CommandHandlerTest, AMessageOnAnotherTopicIsLoggedAndNotCarriedOut) {
  // The filter's + wildcard covers one topic level, so "cabinet/voice" is carried out.
  // "other/voice\n" is refused, and its line feed is shown escaped inside the quoted topic.
  handler.SubscribedFilter = [] { return std::u16string(u"cabinet/+"); };
  handler.MQTTMsg("cabinet/voice", Envelope("volume", "30"), 0, false);
  EXPECT_THAT(platform.actions, ElementsAre(TAction{TAction::kVolume, 30, u""}));
  log.lines.clear();
  handler.MQTTMsg("other/voice\n", Envelope("volume", "40"), 0, false);
  EXPECT_EQ(Lines().back(), "not carried out: it came on the topic \"other/voice\\n\", not on the "
                            "subscribed \"cabinet/+\"");
  // Still the single action from the first message.
  EXPECT_EQ(platform.actions.size(), 1u);
}

} // namespace
} // namespace marquo

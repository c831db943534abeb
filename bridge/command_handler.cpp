#include "bridge/command_handler.hpp"

#include "bridge/bridge_platform.hpp"
#include "bridge/phrase_match.hpp"
#include "common/utf.hpp"
#include "mqtt/mqtt_topics.hpp"
#include "json/json_value.hpp"

namespace marquo {
namespace {

// How much of a long payload the log line shows: enough to recognise what
// was sent, little enough to keep the log readable.
constexpr std::size_t kShownOversizePayload = 256;

// The first aCount bytes of aPayload, or a few fewer, so that a UTF-8
// character is not cut in two: a cut one would make the shown part read as
// ANSI text.
std::string_view PayloadHead(std::string_view aPayload, std::size_t aCount) {
  if (aPayload.size() <= aCount)
    return aPayload;
  std::size_t end = aCount;
  while (end > aCount - 3 && (static_cast<unsigned char>(aPayload[end]) & 0xC0) == 0x80)
    --end;
  return aPayload.substr(0, end);
}

std::u16string Quoted(std::u16string_view aText) { return u"\"" + LogLineText(aText) + u"\""; }

std::u16string DecimalText(std::size_t aNumber) { return Utf8ToUtf16(std::to_string(aNumber)); }

// A refused name comes from the network and goes into a log line of its
// own; written with its control characters as \u escapes, it stays on that
// one line and shows what was really sent.
std::u16string ControlCharactersEscaped(std::u16string_view aText) {
  std::u16string text;
  for (char16_t unit : aText) {
    if (unit < 0x20 || unit == 0x7F)
      AppendUnicodeEscape(text, unit);
    else
      text.push_back(unit);
  }
  return text;
}

} // namespace

TCommandHandler::TCommandHandler(TActivityLog &aLog, TPhraseLists &aLists, TFrontendPort &aPort,
                                 TLocalSystem &aSystem, std::u16string aProgramFolder)
    : FLog(aLog), FLists(aLists), FSystem(aSystem), FChannel(aPort),
      FProgramFolder(std::move(aProgramFolder)) {
  FChannel.OnCustom = [this] { RunCustomBatch(); };
}

void TCommandHandler::MQTTMsg(std::string_view aTopic, std::string_view aMessage, int /*aQos*/,
                              bool aRetained) {
  // Every message is logged before anything is parsed, so even a message
  // that is dropped below has left its trace. The size is checked first: a
  // payload too long to be a command is not even converted whole, and is
  // refused once, whether it is retained or not. A long payload is shown
  // shortened, with its length, since it would make every later line of the
  // log slower to reach.
  if (aMessage.size() > kMaxLoggedPayload) {
    FLog.AppendLine(FLog.TimeStamp() + u" :" +
                    LogLineText(PayloadToText(PayloadHead(aMessage, kShownOversizePayload))) +
                    u"... (" + DecimalText(aMessage.size()) + u" bytes)");
  }
  if (aMessage.size() > kMaxCommandPayload) {
    FLog.AppendLine(u"not carried out: a message of more than " + DecimalText(kMaxCommandPayload) +
                    u" bytes cannot be a voice command");
    return;
  }
  const std::u16string payload = PayloadToText(aMessage);
  if (aMessage.size() <= kMaxLoggedPayload) {
    const std::u16string stamp = FLog.TimeStamp();
    std::u16string line;
    line.reserve(stamp.size() + 2 + payload.size());
    line += stamp;
    line += u" :";
    AppendLogLineText(line, payload);
    FLog.AppendLine(line);
  }
  if (aRetained) {
    FLog.AppendLine(std::u16string(kRetainedMessageLine));
    return;
  }
  if (SubscribedFilter) {
    const std::string filter = Utf16ToUtf8(SubscribedFilter());
    if (!filter.empty() && !TopicMatches(filter, aTopic)) {
      NotCarriedOut(u"it came on the topic " + Quoted(Utf8ToUtf16(aTopic)) +
                    u", not on the subscribed " + Quoted(Utf8ToUtf16(filter)));
      return;
    }
  }

  // The envelope is doubly encoded: element 0 of "data" is itself JSON,
  // usually as a string, though an object there reads the same.
  const JsonValuePtr envelope = ParseJson(payload);
  if (!envelope) {
    NotCarriedOut(u"the message is not JSON");
    return;
  }
  const std::shared_ptr<JsonArray> data = envelope->GetA(u"data");
  if (!data) {
    NotCarriedOut(u"the message has no \"data\" array");
    return;
  }
  // The element's text is parsed where it is held when it is a string,
  // which is what GetS(0) would copy out.
  const JsonValuePtr element = data->GetO(0);
  const JsonValuePtr command = element && element->DataType() == JsonType::stString
                                   ? ParseJson(element->StringText())
                                   : ParseJson(data->GetS(0));
  if (!command) {
    NotCarriedOut(u"element 0 of \"data\" is not a JSON command");
    return;
  }
  std::u16string action = command->GetS(u"action");
  if (action.empty()) {
    NotCarriedOut(u"the command has no \"action\"");
    return;
  }

  // One lookup serves the whole dispatch of this message.
  const TControlWindow window = FChannel.FindControlWindow();

  std::u16string subject = command->GetS(u"what");

  if (action == u"process") {
    TrimBlanksInPlace(subject);
    // The subject's lower case, made again only when a match replaces the
    // subject.
    std::u16string lowerSubject = LinguisticLowerCase(subject);
    for (std::size_t i = 0; i < kPhraseLists.size(); ++i) {
      const TPhraseListInfo &info = kPhraseLists[i];
      const std::u16string_view rest =
          MatchLowerPhrase(FSplitLists[i].Items(FLists.ListText(info.list)), lowerSubject);
      if (!rest.empty()) {
        action = info.action;
        // The rest is never longer than the subject, whose storage takes it.
        subject.assign(rest);
        lowerSubject = LinguisticLowerCase(subject);
      }
    }
    // The subject is logged as the match left it, usually with a blank in
    // front.
    constexpr std::u16string_view kProcessed = u"processed ";
    constexpr std::u16string_view kArrow = u" -> ";
    std::u16string line;
    line.reserve(kProcessed.size() + action.size() + kArrow.size() + subject.size());
    line += kProcessed;
    AppendLogLineText(line, action);
    line += kArrow;
    AppendLogLineText(line, subject);
    FLog.AppendLine(line);
    TrimBlanksInPlace(subject);
    if (action == u"process") {
      NotCarriedOut(u"the sentence matches no phrase list");
      return;
    }
  }

  Dispatch(action, subject, window);
}

void TCommandHandler::NotCarriedOut(const std::u16string &aWhy) {
  FLog.AppendLine(u"not carried out: " + aWhy);
}

void TCommandHandler::FrontendAbsent() {
  FLog.AppendLine(u"not sent: the frontend is not running (no control window FMQControlForm)");
}

void TCommandHandler::Dispatch(std::u16string_view anAction, const std::u16string &aSubject,
                               TControlWindow aWindow) {
  if (anAction == u"find" || anAction == u"list") {
    const int number = anAction == u"find" ? kFindGameRequest : kFindListRequest;
    if (aWindow == kNoControlWindow) {
      FrontendAbsent();
      return;
    }
    // A request the platform refused would otherwise vanish without a trace.
    if (!FChannel.PostSearchRequest(aWindow, number, aSubject))
      FLog.AppendLine(
          LogLineText(u"not sent to the frontend: " + SearchRequestText(number, aSubject)));
  } else if (anAction == u"volume") {
    const std::optional<std::int32_t> percent = ReadInteger(aSubject);
    if (!percent) {
      NotCarriedOut(u"the volume " + Quoted(aSubject) + u" is not a number");
      return;
    }
    // A level outside 0..100 is not asked of the system at all.
    const std::u16string why = *percent < 0 || *percent > kMaxVolumePercent
                                   ? VolumeOutOfRangeText(*percent)
                                   : FSystem.SetMasterVolume(*percent);
    if (!why.empty())
      FLog.AppendLine(u"volume not set: " + why);
  } else if (anAction == u"run") {
    RunLaunchBatch(aSubject);
  } else if (anAction == u"do") {
    if (!FunctionCodeOf(aSubject)) {
      NotCarriedOut(u"the function " + Quoted(aSubject) + u" is unknown; the functions are " +
                    FunctionWordsText());
    } else if (aWindow == kNoControlWindow) {
      FrontendAbsent();
    } else {
      FChannel.PostFunctionCommand(aWindow, aSubject);
    }
  } else {
    NotCarriedOut(u"the action " + Quoted(anAction) +
                  u" is unknown; the actions are process, find, list, volume, do and run");
  }
}

bool TCommandHandler::IsPlainLaunchName(std::u16string_view aName) {
  for (char16_t unit : aName) {
    if (unit < 0x20 || unit == 0x7F || unit == u'\\' || unit == u'/' || unit == u':')
      return false;
  }
  return true;
}

void TCommandHandler::RunLaunchBatch(const std::u16string &aBatName) {
  // The name comes from the network: only a plain file name keeps the batch
  // file inside the launch folder.
  if (!IsPlainLaunchName(aBatName)) {
    FLog.AppendLine(std::u16string(kRefusedLaunchLine) + ControlCharactersEscaped(aBatName));
    return;
  }
  const std::u16string path = FProgramFolder + u"launch" + std::u16string(kPathSeparator) +
                              aBatName + std::u16string(kBatchExtension);
  FLog.AppendLine(u"running: " + path);
  if (!FSystem.FileExists(path)) {
    FLog.AppendLine(u"not run: the file does not exist");
    return;
  }
  const std::u16string why = FSystem.StartHidden(path, FProgramFolder);
  if (!why.empty())
    FLog.AppendLine(u"not run: " + why);
}

std::u16string TCommandHandler::CustomBatchPath() const {
  return FProgramFolder + u"customvoice" + std::u16string(kBatchExtension);
}

void TCommandHandler::RunCustomBatch() {
  // No existence test here: a missing custom batch simply does not start,
  // and the system's reason says so. No "running: " line comes before it,
  // so the failure names the file.
  const std::u16string path = CustomBatchPath();
  const std::u16string why = FSystem.StartHidden(path, FProgramFolder);
  if (!why.empty())
    FLog.AppendLine(u"not run: " + path + u": " + why);
}

} // namespace marquo

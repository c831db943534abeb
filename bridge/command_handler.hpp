// The handling of one voice command message: log it, unwrap its JSON
// envelope, resolve a spoken phrase against the phrase lists and carry out
// at most one action, on the frontend or on the local machine.
//
// The handler keeps no state between messages beyond the split phrase lists
// (split again whenever a list's text has changed), and never throws for a
// malformed message: such a message is logged and dropped, and the next one
// is handled normally.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/activity_log.hpp"
#include "bridge/frontend_channel.hpp"
#include "bridge/local_system.hpp"
#include "bridge/phrase_lists.hpp"
#include "bridge/phrase_match.hpp"

namespace marquo {

// The log line that replaces "running: " when a launch name is refused; the
// name follows it.
inline constexpr std::u16string_view kRefusedLaunchLine = u"refused launch name: ";

// The log line that follows a retained message's payload line. The broker
// keeps a retained message and hands it to every new subscription, and the
// bridge subscribes again after every reconnection: carrying such a message
// out would repeat an old command, "shut down" for instance, without anyone
// having spoken it.
inline constexpr std::u16string_view kRetainedMessageLine =
    u"not carried out: a retained message is a replay, not a new command";

// The longest payload, in bytes, that is taken for a voice command. A real
// one is well under a kilobyte. Anything longer is refused unparsed: the
// payload is parsed twice, on the one thread that the window and the client
// share, and a payload of ten million commas inside nested arrays took 15 s
// and 2.3 GB to parse, with the window frozen all the while.
inline constexpr std::size_t kMaxCommandPayload = 64 * 1024;

// The longest payload, in bytes, that the log shows whole; a longer one is
// shown shortened, with its length, and still handled whole up to
// kMaxCommandPayload. A voice command needs a few hundred bytes.
inline constexpr std::size_t kMaxLoggedPayload = 1024;

class TCommandHandler {
public:
  // The handler uses, and does not own, the log, the lists and the platform
  // parts; they must outlive it. aProgramFolder ends in a path separator.
  TCommandHandler(TActivityLog &aLog, TPhraseLists &aLists, TFrontendPort &aPort,
                  TLocalSystem &aSystem, std::u16string aProgramFolder);

  // The handler hands its own address to its frontend channel (for the
  // custom command), so a copy, or the object a move left behind, would have
  // its channel calling into another handler.
  TCommandHandler(const TCommandHandler &) = delete;
  TCommandHandler &operator=(const TCommandHandler &) = delete;

  // The client's message event: aMessage is the payload; the QoS does not
  // matter. Every message is logged first: the time stamp, " :" and the
  // payload text (PayloadToText, written with LogLineText). A payload longer
  // than kMaxLoggedPayload is logged with only the text of its first 256
  // bytes, followed by "... (N bytes)" with its length. One longer than
  // kMaxCommandPayload is then refused with a line saying why; it is not
  // parsed. A retained message (aRetained) of an allowed size is logged,
  // followed by kRetainedMessageLine, and not parsed either.
  //
  // Every message whose action is not carried out, or not sent, ends with a
  // line that says why: "not carried out: ..." (the topic is not the
  // subscribed filter; not JSON; no "data" array; element 0 no JSON
  // command; no "action"; a sentence that matches no phrase list; an
  // unknown action or function; a volume that is no number), "not sent:
  // the frontend is not running ...", "volume not set: " with the reason,
  // and "not run: " with the reason (the file does not exist, or the
  // system's words for why it could not be started).
  void MQTTMsg(std::string_view aTopic, std::string_view aMessage, int aQos, bool aRetained);

  // The subscription's filter (UTF-16, as the window's field holds it); a
  // message on a topic it does not match is logged and not carried out,
  // since a broker can send anything. Unset or empty: every topic counts.
  std::function<std::u16string()> SubscribedFilter;

  // Runs launch\NAME.bat (launch/NAME.sh on POSIX) from the program folder
  // when it exists, after the log line "running: " + its path; when it does
  // not, or cannot be started, a "not run: " line says why. A name that
  // IsPlainLaunchName does not accept is refused with the log line
  // kRefusedLaunchLine + the name, its control characters written as \u
  // escapes.
  void RunLaunchBatch(const std::u16string &aBatName);
  // Runs customvoice.bat (customvoice.sh) from the program folder; when it
  // cannot be started, the line "not run: " + its path + ": " + the
  // system's reason says why.
  void RunCustomBatch();

  // The path RunCustomBatch starts.
  std::u16string CustomBatchPath() const;

  // True when aName may name a batch file in the launch folder: it holds no
  // path separator (\ or /), no drive colon and no control character
  // (U+0000..U+001F, U+007F). A control character could not be part of a Windows file
  // name anyway, and a line break in the name would start a second, forged
  // line in the log after "running: ". The empty name and ".." are accepted:
  // with the extension appended they name ".bat" and "...bat" inside the
  // launch folder.
  static bool IsPlainLaunchName(std::u16string_view aName);

private:
  void NotCarriedOut(const std::u16string &aWhy);
  void FrontendAbsent();
  void Dispatch(std::u16string_view anAction, const std::u16string &aSubject,
                TControlWindow aWindow);

  TActivityLog &FLog;
  TPhraseLists &FLists;
  // One per list of kPhraseLists, in its order.
  std::array<TSplitPhraseList, kPhraseLists.size()> FSplitLists;
  TLocalSystem &FSystem;
  TFrontendChannel FChannel;
  std::u16string FProgramFolder;
};

} // namespace marquo

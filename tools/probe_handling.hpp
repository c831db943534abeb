// What the bridge would make of one message, without doing any of it: the
// real command handling on a recording frontend and local system. The
// commands resolve and listen print it in the same form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/local_system.hpp"
#include "bridge/phrase_lists.hpp"

namespace marquo {

struct TProbeMessage {
  std::string_view topic;
  std::string_view payload; // the bytes as the broker delivered them
  int qos = 0;
  bool retained = false;
  // The subscription's filter, as the bridge's window holds it; empty for
  // a message whose topic does not matter.
  std::u16string subscribed;
};

// Hands aMessage to a fresh TCommandHandler that reads the phrase lists from
// aLists, finds the frontend running when aFrontendRunning is set, and asks
// aSystem (the machine's own) only whether a batch file exists. Returns the
// lines to print, UTF-8: the handler's log lines, stamped with aStamp, then
// one line per action it asked for ("search N TEXT", "function N", "volume
// N", "run PATH", "custom", "refused NAME"), or "none" when it asked for
// none.
std::vector<std::string> ResolveMessage(const TProbeMessage &aMessage, TPhraseLists &aLists,
                                        TLocalSystem &aSystem, bool aFrontendRunning,
                                        const std::u16string &aStamp);

} // namespace marquo

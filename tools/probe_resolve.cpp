#include "common/utf.hpp"
#include "tools/probe_commands.hpp"
#include "tools/probe_handling.hpp"

namespace marquo {

// resolve [--no-frontend] PAYLOAD|-: runs the real command handling on
// PAYLOAD (or on the bytes of standard input, for "-") with the default
// phrase lists, records instead of acting, and prints the log lines (time
// stamp "-") followed by one line per action, or "none".
int ProbeResolve(const ProbeArgs &anArgs, ProbeOutput &anOutput) {
  bool frontend = true;
  std::size_t next = 0;
  if (!anArgs.empty() && anArgs[0] == u"--no-frontend") {
    frontend = false;
    next = 1;
  }
  if (anArgs.size() != next + 1)
    return kProbeBadArguments;
  // The command line's UTF-8 bytes are the payload's bytes, exactly as the
  // broker would deliver them; standard input gives them untouched, so a
  // payload may hold any byte, NUL included, and be of any length.
  const std::string payload =
      anArgs[next] == u"-" ? ReadProbeInput(anOutput) : Utf16ToUtf8(anArgs[next]);

  TDefaultPhraseLists lists;
  const std::unique_ptr<TLocalSystem> system = CreateLocalSystem();
  for (const std::string &line :
       ResolveMessage({"", payload, 0, false, {}}, lists, *system, frontend, u"-"))
    anOutput.out += line + '\n';
  return 0;
}

} // namespace marquo

/*
 * Dispatches the marquo-probe command line. RunProbe stores the standard-input reader in the
 * output first, answers a lone --version itself, and otherwise matches the first argument against
 * the kCommands table and hands the remaining arguments to that command's function. A command that
 * reports bad arguments, an unknown name, or no arguments at all leads to the usage being appended
 * to the error text. The helpers that follow are shared by the commands: they read a stream whole,
 * write a line to the stream or to out, and make a file name absolute.
 */
#include "tools/probe.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/version.hpp"
#include "tools/probe_commands.hpp"

namespace marquo {
namespace {

// Name is compared exactly with the first argument, and run returns one of the statuses described
// in probe_commands.hpp.
struct ProbeCommand {
  std::u16string_view name;
  const char *usage; // the arguments, as the usage line shows them
  int (*run)(const ProbeArgs &, ProbeOutput &);
};

// One row per command, in the order the usage lists them.
const ProbeCommand kCommands[] = {
    {u"json", "json TEXT|-", ProbeJson},
    {u"resolve", "resolve [--no-frontend] PAYLOAD|-", ProbeResolve},
    {u"parse", "parse HEX|-...", ProbeParse},
    {u"mqtt",
     "mqtt [--host H] [--port P] [--user U] [--password W] [--id ID] [--keepalive S]\n"
     "                         [--no-clean] [--will TOPIC MESSAGE QOS RETAIN] [--sub FILTER "
     "QOS]...\n"
     "                         [--pub TOPIC MESSAGE QOS RETAIN]... [--count N] [--seconds S]\n"
     "                         [--protocol 3.1|3.1.1|auto] [--tls] [--cafile FILE] [--cert FILE]\n"
     "                         [--key FILE] [--cert-password P]",
     ProbeMqtt},
    {u"listen",
     "listen [--protocol 3.1|3.1.1|auto] [--tls] [--cafile FILE] [--cert FILE] [--key FILE]\n"
     "                         [--cert-password P] [SETTINGS-FILE]",
     ProbeListen},
};

// Only the first command's line starts with "usage: ". Every later line starts with seven spaces
// so it lines up under it, and the multi-line usage strings carry their own indentation for their
// continuation lines.
void AppendUsage(ProbeOutput &anOutput) {
  const char *lead = "usage: ";
  for (const ProbeCommand &command : kCommands) {
    anOutput.err += lead;
    anOutput.err += "marquo-probe ";
    anOutput.err += command.usage;
    anOutput.err += '\n';
    lead = "       ";
  }
  anOutput.err += "       marquo-probe --version\n";
}

} // namespace

// Reads in 64 KiB chunks until a read comes back short. A 70000-byte input reads 65536 bytes, then
// 4464, then stops. An input of exactly 65536 bytes needs one more read, which returns 0.
std::string ReadWholeStream(std::FILE *aStream) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, aStream);
    bytes.append(buffer, got);
    if (got < sizeof buffer)
      break;
  }
  // A short read happens both at end of input and on an error, so ferror tells the two apart after
  // the loop.
  if (std::ferror(aStream))
    throw std::runtime_error("cannot read the input");
  return bytes;
}

void WriteProbeLine(ProbeOutput &anOutput, std::string_view aLine) {
  if (anOutput.stream) {
    // The line and its line feed go to stream in a single call, so a line is never split across
    // two writes.
    std::string text(aLine);
    text += '\n';
    anOutput.stream(text);
  } else {
    anOutput.out += aLine;
    anOutput.out += '\n';
  }
}

std::u16string AbsoluteFileName(const std::u16string &aFileName) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, and on failure the name is
  // returned as given.
  const std::filesystem::path path = std::filesystem::absolute(aFileName, error);
  return error ? aFileName : path.u16string();
}

std::string ReadProbeInput(const ProbeOutput &anOutput) {
  // An empty reader yields empty input rather than throwing std::bad_function_call.
  return anOutput.input ? anOutput.input() : std::string();
}

int RunProbe(const std::vector<std::u16string> &anArgs, ProbeOutput &anOutput, ProbeInput anInput) {
  // This must happen before any command runs, because a command given "-" reads through
  // anOutput.input.
  anOutput.input = std::move(anInput);
  // --version counts only as the sole argument. "--version x" goes on to the command lookup and
  // ends in the usage.
  if (anArgs.size() == 1 && anArgs[0] == u"--version") {
    WriteProbeLine(anOutput, "marquo-probe " MARQUO_VERSION_TEXT);
    return 0;
  }
  if (!anArgs.empty()) {
    for (const ProbeCommand &command : kCommands) {
      if (anArgs[0] != command.name)
        continue;
      const int status = command.run(ProbeArgs(anArgs.begin() + 1, anArgs.end()), anOutput);
      // The command has already said why the file is unusable, so the status becomes 2 without the
      // usage.
      if (status == kProbeUnusableFile)
        return kProbeBadArguments;
      if (status != kProbeBadArguments)
        return status;
      // Bad arguments leave the loop so that the usage below is printed.
      break;
    }
  }
  // Reached with no arguments, with an unknown command name, or when a command refused its
  // arguments.
  AppendUsage(anOutput);
  return kProbeBadArguments;
}

} // namespace marquo

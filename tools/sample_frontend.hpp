// marquo-frontend: a stand-in for the pinball frontend's control window, for
// demonstrations and end-to-end tests. It listens where the bridge posts its
// requests (bridge/frontend_port.hpp) and writes one UTF-8 line per request,
// flushed at once:
//
//   listening              once, when requests can arrive
//   find TEXT              wParam 10 (FMQ_REQUEST_SEARCH), TEXT the request text
//   function CODE          wParam 8 (FMQ_REQUEST_FUNCTION), the decimal code
//   other WPARAM LPARAM    any other request of the control message
//
// POSIX adds "other truncated N" for a datagram of N bytes too large to be
// read whole, and "other malformed TEXT" for a datagram that is not of the
// form "1034 WPARAM LPARAM". Control characters in a text (which the bridge
// never sends) are written as \xHH, so every request stays on one line.
// This part is the same on every platform; sample_frontend_posix.cpp and
// sample_frontend_win32.cpp receive the requests.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquo {

// aText, UTF-8, with every malformed sequence replaced by U+FFFD and every
// control character U+0000..U+001F and U+007F written as \xHH with two
// upper-case hexadecimal digits.
std::string FrontendLineText(std::string_view aText);

std::string FindLine(std::string_view aText);
std::string FunctionLine(std::int64_t aCode);
std::string OtherLine(std::uint64_t aWParam, std::string_view aLParam);

// The line for one POSIX datagram, "1034 10 TEXT", "1034 8 CODE" or another
// request of the control message.
std::string DatagramLine(std::string_view aDatagram);

struct TFrontendOptions {
  std::optional<std::u16string> outFile; // --out FILE
};

// The arguments after the program name, or none when they do not fit.
std::optional<TFrontendOptions> ParseFrontendOptions(const std::vector<std::u16string> &anArgs);

// Writes "marquo-frontend: " + aText to standard error; returns the exit
// status 1, for a program that cannot go on.
int FrontendFailure(const std::string &aText);

// What each platform's main does once it has the arguments after the
// program name: runs aRun with the options they give, or prints the usage
// and returns 2 when they do not fit. An exception that escapes becomes a
// failure.
int FrontendMain(const std::vector<std::u16string> &anArgs,
                 const std::function<int(const TFrontendOptions &)> &aRun);

// Where the lines go: standard output, or a file they are appended to.
class TFrontendOutput {
public:
  // Opens anOutFile for appending, or takes standard output without one.
  // False when the file cannot be opened.
  bool Open(const std::optional<std::u16string> &anOutFile);
  // Writes aLine and a line feed, and flushes them.
  void Line(std::string_view aLine);

private:
  std::ofstream FFile;
  bool FToFile = false;
};

} // namespace marquo

#include "tools/sample_frontend.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "bridge/fmq_types.hpp"
#include "common/utf.hpp"

namespace marquo {

std::string FrontendLineText(std::string_view aText) {
  // The round trip through UTF-16 replaces what is not UTF-8, so the output
  // is always valid UTF-8 whatever a sender put into a datagram.
  const std::string text = Utf16ToUtf8(Utf8ToUtf16(aText));
  static const char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(text.size());
  // Bytes of 0x80 and above pass unchanged as parts of valid multibyte sequences; only ASCII
  // controls are escaped, so a tab (0x09) becomes \x09 and ESC (0x1B) becomes \x1B.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

std::string FindLine(std::string_view aText) { return "find " + FrontendLineText(aText); }

std::string FunctionLine(std::int64_t aCode) { return "function " + std::to_string(aCode); }

std::string OtherLine(std::uint64_t aWParam, std::string_view aLParam) {
  return "other " + std::to_string(aWParam) + ' ' + FrontendLineText(aLParam);
}

namespace {

// A whole decimal number of type T in aText, nothing before or after it.
template <typename T> std::optional<T> WholeNumber(std::string_view aText) {
  T value{};
  const char *end = aText.data() + aText.size();
  const auto [stop, error] = std::from_chars(aText.data(), end, value);
  // from_chars takes no plus sign or leading blank, no minus for unsigned types, and reports an
  // out-of-range value as an error; stop != end rejects trailing text, so "12x" gives nothing.
  if (aText.empty() || error != std::errc() || stop != end)
    return std::nullopt;
  return value;
}

} // namespace

std::string DatagramLine(std::string_view aDatagram) {
  const std::string message = std::to_string(WM_FMQCONTROL) + ' ';
  // The wParam runs from after the message number and its space up to the next space; without that
  // prefix, or without a space after the wParam, the datagram is malformed, so "1034 10" alone is.
  const std::size_t wParamEnd =
      aDatagram.rfind(message, 0) == 0 ? aDatagram.find(' ', message.size()) : std::string::npos;
  const std::optional<std::uint64_t> wParam =
      wParamEnd == std::string::npos ? std::nullopt
                                     : WholeNumber<std::uint64_t>(aDatagram.substr(
                                           message.size(), wParamEnd - message.size()));
  if (!wParam)
    return "other malformed " + FrontendLineText(aDatagram);
  const std::string_view lParam = aDatagram.substr(wParamEnd + 1);
  if (*wParam == FMQ_REQUEST_SEARCH)
    return FindLine(lParam);
  // A function request whose text is not a whole number falls through, so wParam 8 with "abc"
  // gives "other 8 abc".
  if (*wParam == FMQ_REQUEST_FUNCTION) {
    if (const std::optional<std::int64_t> code = WholeNumber<std::int64_t>(lParam))
      return FunctionLine(*code);
  }
  return OtherLine(*wParam, lParam);
}

std::optional<TFrontendOptions> ParseFrontendOptions(const std::vector<std::u16string> &anArgs) {
  TFrontendOptions options;
  if (anArgs.size() == 2 && anArgs[0] == u"--out" && !anArgs[1].empty())
    options.outFile = anArgs[1];
  else if (!anArgs.empty())
    return std::nullopt;
  return options;
}

int FrontendFailure(const std::string &aText) {
  std::fprintf(stderr, "marquo-frontend: %s\n", aText.c_str());
  return 1;
}

int FrontendMain(const std::vector<std::u16string> &anArgs,
                 const std::function<int(const TFrontendOptions &)> &aRun) {
  try {
    const std::optional<TFrontendOptions> options = ParseFrontendOptions(anArgs);
    if (!options) {
      std::fputs("usage: marquo-frontend [--out FILE]\n", stderr);
      return 2;
    }
    return aRun(*options);
  } catch (const std::exception &e) {
    return FrontendFailure(e.what());
  }
}

bool TFrontendOutput::Open(const std::optional<std::u16string> &anOutFile) {
  FToFile = anOutFile.has_value();
  // Binary mode keeps line feeds untranslated, and appending keeps lines from earlier runs.
  if (FToFile)
    FFile.open(std::filesystem::path(*anOutFile), std::ios::binary | std::ios::app);
  return !FToFile || FFile.is_open();
}

void TFrontendOutput::Line(std::string_view aLine) {
  if (FToFile) {
    FFile << aLine << '\n';
    FFile.flush();
  } else {
    std::fwrite(aLine.data(), 1, aLine.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

} // namespace marquo

// The platform's part of the command handling: text conversions and path
// rules. Implemented in bridge_platform_win32.cpp and
// bridge_platform_posix.cpp; PayloadToText and LogLineText, which hold for
// every platform, in payload_text.cpp.
#pragma once

#include <string>
#include <string_view>

namespace marquo {

// Lower-cases aText with the user's locale, as read when the program
// started, keeping its length: the result has one code unit for each unit
// of aText. Windows: LCMapStringW with linguistic casing. POSIX: each unit
// mapped on its own in the user's character-type locale (a UTF-8 locale
// when the user's has no Unicode case mapping). On both, the locale's lower
// case of the 128 ASCII units is asked once and kept in a table, and only
// the other units are mapped by the system each time.
std::u16string LinguisticLowerCase(std::u16string_view aText);

// Single-byte text: each byte is a character of the system's ANSI code page
// on Windows, and of Windows-1252 on POSIX.
std::u16string AnsiToText(std::string_view aBytes);

// The text of an MQTT payload. Voice services publish JSON, which is UTF-8,
// so a payload that is well-formed UTF-8 is read as UTF-8; any other is read
// with AnsiToText, so a publisher that sends ANSI text keeps working. (ASCII
// reads the same either way.)
std::u16string PayloadToText(std::string_view aPayload);

// aText as one line of the activity log: every control character (C0, DEL
// and C1) written visibly, as \n, \r, \t or \xHH, so text from the network
// can neither start a line of its own nor reach a terminal as a control
// sequence.
std::u16string LogLineText(std::u16string_view aText);
// The same text appended to aLine, for a line made of several parts.
void AppendLogLineText(std::u16string &aLine, std::u16string_view aText);

// The platform's path separator, and the extension of the batch files the
// bridge runs (".bat" on Windows, ".sh" on POSIX).
extern const std::u16string_view kPathSeparator;
extern const std::u16string_view kBatchExtension;

} // namespace marquo

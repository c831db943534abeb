/*
 * Converts between address text and TSocketAddress. Parse first tries a strict dotted quad, which
 * gives IPv4. Any other text is taken as IPv6 once optional brackets and a decimal scope id are
 * stripped. ParseIPv6 splits the text at its single "::", parses each side into 16-bit groups with
 * ParseGroups and fills the gap with zeros. ToString reverses this: it writes groups as lowercase
 * hex without leading zeros and folds the longest zero run into "::".
 */
#include "net/socket_address.hpp"

#include <vector>

namespace marquo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A strict dotted quad: four decimal parts of one to three digits, each at
// most 255.
bool ParseDottedQuad(std::string_view aText, std::uint8_t *anOut) {
  int part = 0;
  int digits = 0;
  unsigned value = 0;
  for (const char c : aText) {
    if (c == '.') {
      // An empty part, as in "1..2.3" or ".1.2.3", or a fourth dot fails.
      if (digits == 0 || part == 3)
        return false;
      anOut[part++] = static_cast<std::uint8_t>(value);
      digits = 0;
      value = 0;
    } else if (IsDigit(c)) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked at each digit, so "256" fails at its third digit and "0001" at its fourth; "001"
      // passes.
      if (++digits > 3 || value > 255)
        return false;
    } else {
      return false;
    }
  }
  // Exactly three dots and a non-empty last part are required: "1.2.3" and "1.2.3." fail.
  if (part != 3 || digits == 0)
    return false;
  anOut[3] = static_cast<std::uint8_t>(value);
  return true;
}

// The groups of one side of "::" (or of a whole address without it), in
// order; a dotted quad counts as two groups and is allowed only as the last
// piece of the address (aQuadAllowed).
bool ParseGroups(std::string_view aText, bool aQuadAllowed, std::vector<std::uint16_t> &aGroups) {
  // An empty side of "::" has no groups, as in the empty head of "::1".
  if (aText.empty())
    return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = aText.find(':', start);
    const std::string_view piece = aText.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const bool last = colon == std::string_view::npos;
    // An empty piece means a stray colon on this side, as in "1:" or ":1".
    if (piece.empty())
      return false;
    if (piece.find('.') != std::string_view::npos) {
      std::uint8_t quad[4];
      if (!last || !aQuadAllowed || !ParseDottedQuad(piece, quad))
        return false;
      aGroups.push_back(static_cast<std::uint16_t>(quad[0] << 8 | quad[1]));
      aGroups.push_back(static_cast<std::uint16_t>(quad[2] << 8 | quad[3]));
    } else {
      if (piece.size() > 4)
        return false;
      unsigned value = 0;
      for (const char c : piece) {
        const int digit = HexValue(c);
        if (digit < 0)
          return false;
        value = value << 4 | static_cast<unsigned>(digit);
      }
      aGroups.push_back(static_cast<std::uint16_t>(value));
    }
    if (last)
      return true;
    start = colon + 1;
  }
}

bool ParseIPv6(std::string_view aText, TSocketAddress::Bytes &anOut) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  // Only the first "::" splits the text; another one after it is refused.
  const std::size_t gap = aText.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(aText, true, head) || head.size() != 8)
      return false;
  } else {
    const std::string_view after = aText.substr(gap + 2);
    if (after.find("::") != std::string_view::npos)
      return false;
    // "::" stands for at least one zero group.
    if (!ParseGroups(aText.substr(0, gap), false, head) || !ParseGroups(after, true, tail) ||
        head.size() + tail.size() > 7)
      return false;
  }
  // head fills from the front and tail from the back, with zeros between them. For "fe80::1", head
  // is {0xfe80}, tail is {1} and groups 1 to 6 stay zero.
  std::uint16_t groups[8] = {};
  for (std::size_t i = 0; i < head.size(); ++i)
    groups[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i)
    groups[8 - tail.size() + i] = tail[i];
  for (int i = 0; i < 8; ++i) {
    anOut[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    anOut[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

bool ParseScopeId(std::string_view aText, std::uint32_t &aScopeId) {
  // Ten digits keep the value far below the 64-bit limit, so the range check against 32 bits is
  // exact.
  if (aText.empty() || aText.size() > 10)
    return false;
  std::uint64_t value = 0;
  for (const char c : aText) {
    if (!IsDigit(c))
      return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu)
    return false;
  aScopeId = static_cast<std::uint32_t>(value);
  return true;
}

void AppendHex(std::string &aText, unsigned aValue) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  // The four nibbles are written from the top, skipping leading zeros but never the last one, so 0
  // gives "0" and 0x0db8 gives "db8".
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (aValue >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      aText += kDigits[digit];
      started = true;
    }
  }
}

std::string DottedQuad(const std::uint8_t *aBytes) {
  return std::to_string(aBytes[0]) + "." + std::to_string(aBytes[1]) + "." +
         std::to_string(aBytes[2]) + "." + std::to_string(aBytes[3]);
}

} // namespace

TSocketAddress TSocketAddress::IPv4(const std::array<std::uint8_t, 4> &aBytes) {
  TSocketAddress address;
  // Only the first four bytes are set; the rest, the scope id and the family keep their defaults.
  for (std::size_t i = 0; i < aBytes.size(); ++i)
    address.FBytes[i] = aBytes[i];
  return address;
}

TSocketAddress TSocketAddress::IPv6(const Bytes &aBytes, std::uint32_t aScopeId) {
  TSocketAddress address;
  address.FFamily = TAddressFamily::IPv6;
  address.FBytes = aBytes;
  address.FScopeId = aScopeId;
  return address;
}

std::optional<TSocketAddress> TSocketAddress::Parse(std::string_view aText) {
  std::array<std::uint8_t, 4> quad{};
  if (ParseDottedQuad(aText, quad.data()))
    return IPv4(quad);
  // Brackets hold IPv6 only, as in URLs.
  if (!aText.empty() && aText.front() == '[') {
    // "[" alone or without a closing "]" fails. "[]" leaves empty text, which ParseIPv6 refuses,
    // as it does a bracketed dotted quad (only two groups).
    if (aText.size() < 2 || aText.back() != ']')
      return std::nullopt;
    aText = aText.substr(1, aText.size() - 2);
  }
  std::uint32_t scope = 0;
  // The scope id is split off at the first "%" and must be all digits, so "fe80::1%eth0" fails.
  if (const std::size_t percent = aText.find('%'); percent != std::string_view::npos) {
    if (!ParseScopeId(aText.substr(percent + 1), scope))
      return std::nullopt;
    aText = aText.substr(0, percent);
  }
  Bytes bytes{};
  if (!ParseIPv6(aText, bytes))
    return std::nullopt;
  return IPv6(bytes, scope);
}

std::string TSocketAddress::ToString() const {
  if (FFamily == TAddressFamily::IPv4)
    return DottedQuad(FBytes.data());
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(FBytes[2 * i] << 8 | FBytes[2 * i + 1]);
  std::string text;
  // The first five groups zero and the sixth 0xffff mark an IPv4-mapped address.
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    text = "::ffff:" + DottedQuad(FBytes.data() + 12);
  } else {
    // The longest run of two or more zero groups, the first of equal ones.
    int bestStart = -1;
    // With bestLength starting at 1, a lone zero group is never folded. The strict > keeps the
    // first of equal runs: in 1:0:0:2:0:0:3:4 the run at group 1 wins, giving "1::2:0:0:3:4".
    int bestLength = 1;
    for (int i = 0; i < 8;) {
      int end = i;
      while (end < 8 && groups[end] == 0)
        ++end;
      if (end - i > bestLength) {
        bestStart = i;
        bestLength = end - i;
      }
      // The scan jumps past a zero run, or one step past a non-zero group.
      i = end == i ? i + 1 : end;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        text += "::";
        i += bestLength - 1;
        continue;
      }
      // A separator goes before every group except the first and the one right after "::".
      if (!text.empty() && text.back() != ':')
        text += ':';
      AppendHex(text, groups[i]);
    }
  }
  // A zero scope id is not written, so "fe80::1%0" prints as "fe80::1".
  if (FScopeId != 0) {
    text += '%';
    text += std::to_string(FScopeId);
  }
  return text;
}

} // namespace marquo

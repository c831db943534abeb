// TSocketAddress: one IPv4 or IPv6 address as a value, without a port, and
// its text forms.
//
// Parse is strict: it takes a dotted quad ("a.b.c.d", four decimal parts of
// up to three digits, each at most 255) and IPv6 in every standard form
// (RFC 4291: eight groups of up to four hex digits in any case, one "::"
// for a run of zero groups, a dotted quad for the last two groups, as in
// "::ffff:192.0.2.1"), optionally in brackets ("[::1]", the form of URLs,
// where the brackets are not part of the address), optionally followed by
// "%" and a decimal scope id (the interface of a link-local address:
// "fe80::1%2"). Interface names after "%" are refused, since only the system
// can turn them into numbers. Anything else, blanks included, is refused, so
// the caller can take it for a host name.
//
// ToString gives the dotted quad, or IPv6 in the form of RFC 5952: lower
// case, no leading zeros, the longest run of two or more zero groups (the
// first of equal runs) as "::", an IPv4-mapped address with its dotted quad
// ("::ffff:192.0.2.1"), and "%" with the scope id when it is not zero;
// never brackets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marquo {

enum class TAddressFamily { IPv4, IPv6 };

class TSocketAddress {
public:
  using Bytes = std::array<std::uint8_t, 16>;

  // 0.0.0.0.
  TSocketAddress() = default;
  static TSocketAddress IPv4(const std::array<std::uint8_t, 4> &aBytes);
  static TSocketAddress IPv6(const Bytes &aBytes, std::uint32_t aScopeId = 0);
  static std::optional<TSocketAddress> Parse(std::string_view aText);

  TAddressFamily Family() const { return FFamily; }
  // In network order: IPv4 in the first four bytes, the rest zero.
  const Bytes &Octets() const { return FBytes; }
  // Zero for IPv4.
  std::uint32_t ScopeId() const { return FScopeId; }
  std::string ToString() const;

  bool operator==(const TSocketAddress &) const = default;

private:
  TAddressFamily FFamily = TAddressFamily::IPv4;
  Bytes FBytes{};
  std::uint32_t FScopeId = 0;
};

} // namespace marquo

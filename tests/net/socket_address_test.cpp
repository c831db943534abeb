// The address literals TWSocket takes without a lookup, and their text in
// the log: what is read as an address, what is left to the resolver as a
// name, and the one form each address is written in.
#include <string>

#include <gtest/gtest.h>

#include "net/socket_address.hpp"
#include "net/tls_engine.hpp"

namespace {

using marquo::TAddressFamily;
using marquo::TSocketAddress;

TEST(SocketAddressTest, LiteralsAreReadAndWrittenInTheirUsualForm) {
  struct Row {
    const char *text;
    TAddressFamily family;
    const char *written; // RFC 5952 for IPv6
  };
  const Row rows[] = {
      {"127.0.0.1", TAddressFamily::IPv4, "127.0.0.1"},
      {"0.0.0.0", TAddressFamily::IPv4, "0.0.0.0"},
      {"255.255.255.255", TAddressFamily::IPv4, "255.255.255.255"},
      // Decimal, as before: a leading zero is not octal.
      {"010.001.0.9", TAddressFamily::IPv4, "10.1.0.9"},
      {"::", TAddressFamily::IPv6, "::"},
      {"::1", TAddressFamily::IPv6, "::1"},
      {"[::1]", TAddressFamily::IPv6, "::1"},
      {"0:0:0:0:0:0:0:1", TAddressFamily::IPv6, "::1"},
      {"1::", TAddressFamily::IPv6, "1::"},
      {"2001:DB8::A:0:0:1", TAddressFamily::IPv6, "2001:db8::a:0:0:1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", TAddressFamily::IPv6, "2001:db8::ff00:42:8329"},
      // A single zero group is not shortened; of two equal runs the first.
      {"2001:db8:0:1:1:1:1:1", TAddressFamily::IPv6, "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", TAddressFamily::IPv6, "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", TAddressFamily::IPv6, "2001:0:0:1::1"},
      {"1:2:3:4:5:6:7::", TAddressFamily::IPv6, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", TAddressFamily::IPv6, "0:2:3:4:5:6:7:8"},
      {"fe80::1:2", TAddressFamily::IPv6, "fe80::1:2"},
      // Embedded IPv4: mapped addresses keep their dotted quad.
      {"::ffff:1.2.3.4", TAddressFamily::IPv6, "::ffff:1.2.3.4"},
      {"::FFFF:102:304", TAddressFamily::IPv6, "::ffff:1.2.3.4"},
      {"[::ffff:192.0.2.1]", TAddressFamily::IPv6, "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.33", TAddressFamily::IPv6, "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", TAddressFamily::IPv6, "1:2:3:4:5:6:102:304"},
      // A numeric scope: the interface of a link-local address.
      {"fe80::1%2", TAddressFamily::IPv6, "fe80::1%2"},
      {"[fe80::1%4294967295]", TAddressFamily::IPv6, "fe80::1%4294967295"},
      {"fe80::1%0", TAddressFamily::IPv6, "fe80::1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    const auto address = TSocketAddress::Parse(row.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->Family(), row.family);
    EXPECT_EQ(address->ToString(), row.written);
    // The written form reads back as the same address.
    EXPECT_EQ(TSocketAddress::Parse(address->ToString()), address);
  }
}

TEST(SocketAddressTest, BytesAndScopeAreThoseOfTheText) {
  const auto mapped = TSocketAddress::Parse("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped.has_value());
  const TSocketAddress::Bytes expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  EXPECT_EQ(mapped->Octets(), expected);
  EXPECT_EQ(mapped->ScopeId(), 0u);

  const auto v4 = TSocketAddress::Parse("192.0.2.1");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, TSocketAddress::IPv4({192, 0, 2, 1}));
  EXPECT_NE(*v4, *mapped) << "an IPv4 address is not its IPv4-mapped IPv6 form";

  const auto scoped = TSocketAddress::Parse("fe80::1%7");
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->ScopeId(), 7u);
  EXPECT_NE(*scoped, *TSocketAddress::Parse("fe80::1"));
}

// Whatever is refused goes to the resolver as a host name, so nothing that
// only looks like an address may be taken for one.
TEST(SocketAddressTest, AnythingElseIsRefused) {
  const char *const refused[] = {
      "",
      "localhost",
      "broker.example",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.1000",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      " 1.2.3.4",
      "1.2.3.4 ",
      "[1.2.3.4]",
      "1.2.3.4%1",
      ":",
      ":::",
      ":1::",
      "1::2:",
      "1::2::3",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "g::1",
      "::1 ",
      "[::1",
      "::1]",
      "[]",
      "[[::1]]",
      "::1.2.3",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:256.1.1.1",
      "fe80::1%",
      "fe80::1%eth0",
      "fe80::1%4294967296",
      "fe80::1%-1",
      "[fe80::1]%2",
      "[::1]:1883",
  };
  for (const char *text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TSocketAddress::Parse(text).has_value());
  }
}

// An address is checked against the certificate's IP addresses and gets no
// SNI; a name the other way round. The brackets of a URL are not the host.
TEST(SocketAddressTest, TlsTellsAddressesFromNames) {
  struct Row {
    const char *host;
    bool address;
  };
  const Row rows[] = {
      {"127.0.0.1", true},       {"::1", true},        {"2001:db8::1", true},
      {"::ffff:1.2.3.4", true},  {"fe80::1%2", true},  {"localhost", false},
      {"broker.example", false}, {"[::1]", false},     {"1.2.3", false},
      {"cafe", false},           {"dead:beef", false}, {"", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(marquo::HostIsAddress(row.host), row.address);
  }
}

} // namespace

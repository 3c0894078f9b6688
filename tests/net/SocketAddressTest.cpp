/*
 * Checks how SocketAddress parses IP literals and writes them back as text, and how resolution
 * filters by IP version. The literal table covers IPv4, bare and bracketed IPv6, uncompressed and
 * IPv4-mapped forms, and strings that must be rejected. The resolve calls show that a literal of
 * the wrong family, or an empty host, raises ResolveError rather than returning an empty list.
 */
#include <gtest/gtest.h>

#include "platform/net/NetErrors.h"
#include "platform/net/SocketAddress.h"

namespace ferrowire::net {
namespace {

TEST(SocketAddress, LiteralsAndTheirTexts)
{
  struct Case {
    const char* Literal;
    const char* IP;  // nullptr: no literal
    const char* Text;
  };
  // The text form lowers hex digits, drops leading zeros and compresses the longest run of zero
  // groups. For example, 2001:0DB8:0000:0000:0000:0000:0002:0001 becomes 2001:db8::2:1, and eight
  // zero groups become "::". ToString brackets IPv6 addresses so the port stays separable.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:80"},
      {"::1", "::1", "[::1]:80"},
      {"[::1]", "::1", "[::1]:80"},
      {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", "[2001:db8::2:1]:80"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", "[2001:db8:0:1::1]:80"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]:80"},
      {"0:0:0:0:0:0:0:0", "::", "[::]:80"},
      {"localhost", nullptr, nullptr},
      {"1.2.3", nullptr, nullptr},
      {"256.1.1.1", nullptr, nullptr},
      {"::g", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto address = SocketAddress::FromLiteral(c.Literal, 80);
    if (c.IP == nullptr) {
      EXPECT_FALSE(address.has_value()) << c.Literal;
      continue;
    }
    ASSERT_TRUE(address.has_value()) << c.Literal;
    EXPECT_EQ(address->IP(), c.IP);
    EXPECT_EQ(address->ToString(), c.Text);
    EXPECT_EQ(address->Port(), 80);
  }
  EXPECT_TRUE(IsIPv4Literal("192.0.2.1"));
  EXPECT_FALSE(IsIPv4Literal("::1"));
  EXPECT_TRUE(IsIPv6Literal("::1"));
  // FromLiteral accepts the bracketed form, but IsIPv6Literal accepts only the bare address.
  EXPECT_FALSE(IsIPv6Literal("[::1]"));
  EXPECT_FALSE(IsIPv6Literal(""));
}

TEST(SocketAddress, ResolvesNamesAndLiteralsOfTheWantedFamily)
{
  EXPECT_EQ(ResolveHost("localhost", IPVersion::IPv4), "127.0.0.1");
  EXPECT_EQ(ResolveAddresses("::1", 443, IPVersion::IPv6).front().ToString(), "[::1]:443");
  EXPECT_EQ(ResolveAddresses("192.0.2.7", 8, IPVersion::IPv4).size(), 1u);
  EXPECT_THROW(ResolveAddresses("::1", 80, IPVersion::IPv4), ResolveError);
  EXPECT_THROW(ResolveAddresses("127.0.0.1", 80, IPVersion::IPv6), ResolveError);
  EXPECT_THROW(ResolveAddresses("", 80, IPVersion::IPv4), ResolveError);
}

}  // namespace
}  // namespace ferrowire::net

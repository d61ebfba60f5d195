/*
 * Checks the reading and writing of addresses, the IPv4 form, network containment and socket
 * address text against literal spellings. One table drives parseIp and formatIp together, each row
 * naming either the canonical text or a refusal. The later tests use parseIp for their inputs and
 * dereference its result unchecked, so when several tests fail, start with the table.
 */
#include "address.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

struct AddressCase {
  const char* text;
  const char* formatted;  // nullptr: the text is no address
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// AddressCase. It makes a failing row show its text.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AddressParseFormat : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressParseFormat, ParsesStrictlyAndWritesCanonically) {
  const auto ip = parseIp(GetParam().text);
  // A refusal row ends here, since there is no address to format below.
  if (GetParam().formatted == nullptr) {
    EXPECT_FALSE(ip.has_value()) << GetParam().text;
    return;
  }
  ASSERT_TRUE(ip.has_value()) << GetParam().text;
  EXPECT_EQ(formatIp(*ip), GetParam().formatted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressParseFormat,
    testing::Values(
        AddressCase{"0.0.0.0", "0.0.0.0"}, AddressCase{"255.255.255.255", "255.255.255.255"},
        AddressCase{"192.168.1.10", "192.168.1.10"},
        AddressCase{"010.0.0.5", nullptr}, AddressCase{"198.018.0.1", nullptr},
        AddressCase{"10.0.0.256", nullptr}, AddressCase{"10.0.0.5/24", nullptr},
        AddressCase{"10.0.0", nullptr}, AddressCase{"10.0.0.0.1", nullptr},
        AddressCase{" 10.0.0.5", nullptr}, AddressCase{"10.0.0.5 ", nullptr},
        AddressCase{"+1.2.3.4", nullptr}, AddressCase{"1..2.3", nullptr}, AddressCase{"", nullptr},
        AddressCase{"1000.0.0.1", nullptr},
        // RFC 5952: lower case, no leading zeros, longest zero run compressed,
        // the first of equal runs, a single zero group left alone.
        AddressCase{"2001:DB8::1", "2001:db8::1"},
        AddressCase{"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        AddressCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        AddressCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        AddressCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        AddressCase{"::", "::"}, AddressCase{"::1", "::1"}, AddressCase{"1::", "1::"},
        AddressCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        AddressCase{"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        AddressCase{"fe80::1c2d:3e4f:5a6b:7c8d", "fe80::1c2d:3e4f:5a6b:7c8d"},
        // IPv4-mapped addresses are written as their dotted quad; others with a
        // dotted tail are plain IPv6.
        AddressCase{"::ffff:10.0.0.5", "10.0.0.5"}, AddressCase{"::FFFF:0a00:0005", "10.0.0.5"},
        AddressCase{"::198.18.0.1", "::c612:1"}, AddressCase{"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
        AddressCase{"fe80::1%12", nullptr}, AddressCase{"1:2:3:4:5:6:7:8:9", nullptr},
        AddressCase{"1::2::3", nullptr}, AddressCase{":::", nullptr}, AddressCase{":1::", nullptr},
        AddressCase{"1:", nullptr}, AddressCase{"12345::", nullptr}, AddressCase{"::g", nullptr},
        AddressCase{"1:2:3:4:5:6:7:8::", nullptr}, AddressCase{"::1.2.3.4:1", nullptr},
        AddressCase{"::ffff:010.0.0.5", nullptr}, AddressCase{"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        AddressCase{"[::1]", nullptr}, AddressCase{"::1 ", nullptr}));

TEST(Ipv4Form, FourBytesOrMappedOnly) {
  EXPECT_TRUE(ipv4Form(*parseIp("1.2.3.4")).has_value());
  const auto mapped = ipv4Form(*parseIp("::ffff:198.19.0.1"));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ((*mapped)[0], 198);
  EXPECT_EQ((*mapped)[3], 1);
  // Three near misses of the mapped form: no ffff group, fffe in its place, and a nonzero group
  // ahead of it.
  EXPECT_FALSE(ipv4Form(*parseIp("::198.18.0.1")).has_value());
  EXPECT_FALSE(ipv4Form(*parseIp("::fffe:1.2.3.4")).has_value());
  EXPECT_FALSE(ipv4Form(*parseIp("1::ffff:1.2.3.4")).has_value());
}

TEST(Cidr, ContainmentFollowsTheIpv4FormRule) {
  // A /15 fixes the first seven bits of the second byte, so 18 and 19 are inside and 20 is
  // outside: the network ends at 198.19.255.255.
  const auto net = parseCidr("198.18.0.0/15");
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(contains(*net, *parseIp("198.19.255.255")));
  EXPECT_TRUE(contains(*net, *parseIp("::ffff:198.18.0.1")));
  EXPECT_FALSE(contains(*net, *parseIp("198.20.0.0")));
  EXPECT_FALSE(contains(*net, *parseIp("::198.18.0.1")));
  const auto v6 = parseCidr("2001:db8::/32");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(contains(*v6, *parseIp("2001:db8:ffff::1")));
  EXPECT_FALSE(contains(*v6, *parseIp("2001:db9::1")));
  EXPECT_FALSE(contains(*v6, *parseIp("1.2.3.4")));
  EXPECT_TRUE(contains(*parseCidr("0.0.0.0/0"), *parseIp("8.8.8.8")));
  // 33 and 129 are one more than their families have bits, and 08 has a leading zero. A bare
  // address is refused here too, although a prefix list accepts one as a single host.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0", "10.0.0.0/08", "::/129", "x/8"})
    EXPECT_FALSE(parseCidr(bad).has_value()) << bad;
}

TEST(SocketAddressText, BracketsIpv6) {
  EXPECT_EQ(formatSocketAddress({*parseIp("10.0.0.1"), 53}), "10.0.0.1:53");
  // Without the brackets the port would read as one more group of the address.
  EXPECT_EQ(formatSocketAddress({*parseIp("2001:db8::53"), 53}), "[2001:db8::53]:53");
}

}  // namespace
}  // namespace netcheck

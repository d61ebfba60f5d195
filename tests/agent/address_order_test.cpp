// Destination address selection on given source addresses: no traffic.
#include <gtest/gtest.h>

#include "probe/dns/address_order.h"

namespace netcheck::dns {
namespace {

// Destinations are compared as formatIp writes them, so expected holds canonical text:
// 2002:c000:0201::1 comes back as 2002:c000:201::1, and a mapped address as its dotted quad.
struct Case {
  const char* what;
  std::vector<std::pair<const char*, const char*>> input;  // destination, source ("" for none)
  std::vector<const char*> expected;
};

TEST(AddressOrder, FollowsTheDestinationRules) {
  // Where a rule has to act, the winner is not first in the input, so an unchanged order would
  // fail the row. In the prefix row, 2a00:1234::9 shares 124 leading bits with the source
  // 2a00:1234::5, while 2a00:1450::1 shares only 21.
  const Case cases[] = {
      {"unusable destinations go last",
       {{"2001:db8::1", ""}, {"198.51.100.1", "192.0.2.10"}},
       {"198.51.100.1", "2001:db8::1"}},
      {"native IPv6 before IPv4 when both are usable (precedence)",
       {{"198.51.100.1", "192.0.2.10"}, {"2a00:1450::1", "2a00:1234::5"}},
       {"2a00:1450::1", "198.51.100.1"}},
      {"matching scope: a global IPv6 reached only from a link-local source goes after IPv4",
       {{"2a00:1450::1", "fe80::1"}, {"198.51.100.1", "192.0.2.10"}},
       {"198.51.100.1", "2a00:1450::1"}},
      {"matching label: 6to4 destination from a native source",
       {{"2002:c000:0201::1", "2a00:1234::5"}, {"2a00:1450::1", "2a00:1234::5"}},
       {"2a00:1450::1", "2002:c000:201::1"}},
      {"loopback first",
       {{"2a00:1450::1", "2a00:1234::5"}, {"::1", "::1"}},
       {"::1", "2a00:1450::1"}},
      {"smaller scope first",
       {{"2a00:1450::1", "2a00:1234::5"}, {"fe80::2", "fe80::1"}},
       {"fe80::2", "2a00:1450::1"}},
      {"longest matching prefix among IPv6",
       {{"2a00:1450::1", "2a00:1234::5"}, {"2a00:1234::9", "2a00:1234::5"}},
       {"2a00:1234::9", "2a00:1450::1"}},
      {"no prefix rule among IPv4: the server's order stays",
       {{"112.0.0.139", "10.0.0.2"}, {"10.0.0.9", "10.0.0.2"}, {"221.0.0.130", "10.0.0.2"}},
       {"112.0.0.139", "10.0.0.9", "221.0.0.130"}},
      {"ties keep their order when nothing is reachable",
       {{"221.0.0.130", ""}, {"112.0.0.139", ""}, {"221.0.0.130", ""}},
       {"221.0.0.130", "112.0.0.139", "221.0.0.130"}},
      {"nothing reachable: precedence does not move IPv6 ahead",
       {{"198.51.100.1", ""}, {"2a00:1450::1", ""}, {"::1", ""}},
       {"198.51.100.1", "2a00:1450::1", "::1"}},
      {"nothing reachable: scope does not move link-local ahead",
       {{"2a00:1450::1", ""}, {"fe80::2", ""}},
       {"2a00:1450::1", "fe80::2"}},
      {"a reachable one still goes before the unreachable ones",
       {{"2a00:1450::1", ""}, {"198.51.100.2", ""}, {"198.51.100.1", "192.0.2.10"}},
       {"198.51.100.1", "2a00:1450::1", "198.51.100.2"}},
      {"IPv4-mapped counts as IPv4",
       {{"::ffff:198.51.100.1", "192.0.2.10"}, {"198.51.100.2", "192.0.2.10"}},
       {"198.51.100.1", "198.51.100.2"}},
  };
  for (const Case& c : cases) {
    // Every row fails on the same source line, so the trace is what tells which one it was.
    SCOPED_TRACE(c.what);
    std::vector<IpAddress> destinations;
    // Parallel to destinations: the source at index i belongs to the destination at index i, so
    // each pass of the loop below must push to both.
    std::vector<std::optional<IpAddress>> sources;
    for (const auto& [destination, source] : c.input) {
      destinations.push_back(parseIp(destination).value());
      // An empty source string starts with its terminating zero and becomes nullopt, the mark of
      // an unreachable destination. A source that parseIp refuses would count as unreachable too,
      // so spell sources with care.
      sources.push_back(*source ? parseIp(source) : std::nullopt);
    }
    std::vector<std::string> got;
    for (const IpAddress& ip : orderDestinations(destinations, sources)) got.push_back(formatIp(ip));
    // The expected texts are turned into std::string so that characters are compared, not
    // pointers.
    EXPECT_EQ(got, std::vector<std::string>(c.expected.begin(), c.expected.end()));
  }
}

// On loopback alone (the tests' own network namespace, or any machine).
TEST(AddressOrder, AnIpv4MappedDestinationIsReachedAsIpv4) {
  const auto source = sourceAddressFor(parseIp("::ffff:127.0.0.1").value());
  ASSERT_TRUE(source) << "no source for a mapped loopback address";
  ASSERT_TRUE(ipv4Form(*source));
  EXPECT_EQ(formatIp(*source), "127.0.0.1");
}

}  // namespace
}  // namespace netcheck::dns

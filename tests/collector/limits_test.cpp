// Client addresses behind proxies, the per-address rate limit, and settings.
#include <gtest/gtest.h>

#include <map>

#include "http/client_address.h"
#include "http/rate_limit.h"
#include "settings.h"

namespace collector {
namespace {

std::vector<IpNetwork> ranges(std::initializer_list<const char*> texts) {
  std::vector<IpNetwork> out;
  for (auto t : texts) out.push_back(parseNetwork(t).value());
  return out;
}

TEST(ClientAddress, ParsesNetworksAndRefusesNonsense) {
  for (const char* good : {"10.0.0.0/8", "127.0.0.1", "::1", "2001:db8::/32", "0.0.0.0/0", "::/0"})
    EXPECT_TRUE(parseNetwork(good)) << good;
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "example.com", "10.0.0.0/-1"})
    EXPECT_FALSE(parseNetwork(bad)) << bad;
}

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  struct Case {
    const char* peer;
    const char* forwarded;
    std::vector<IpNetwork> trusted;
    const char* client;
  };
  const auto proxies = ranges({"127.0.0.0/8", "10.1.0.0/16", "fd00::/8"});
  const Case cases[] = {
      {"198.51.100.4", "203.0.113.9", {}, "198.51.100.4"},                  // nobody trusted
      {"198.51.100.4", "203.0.113.9", proxies, "198.51.100.4"},             // peer not a proxy
      {"127.0.0.1", "203.0.113.9", proxies, "203.0.113.9"},
      {"127.0.0.1", "", proxies, "127.0.0.1"},                               // proxy sent none
      {"127.0.0.1", "6.6.6.6, 203.0.113.9", proxies, "203.0.113.9"},        // a forged left entry is ignored
      {"127.0.0.1", "203.0.113.9, 10.1.2.3", proxies, "203.0.113.9"},       // through two trusted hops
      {"127.0.0.1", "10.1.2.3", proxies, "10.1.2.3"},                       // all trusted: the leftmost
      {"127.0.0.1", "garbage, 10.1.2.3", proxies, "10.1.2.3"},              // stop at what we can vouch for
      {"::ffff:127.0.0.1", " 2001:DB8::1 ", proxies, "2001:db8::1"},        // mapped peer, canonical text
      {"fd00::5", "203.0.113.9", proxies, "203.0.113.9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientAddress(c.peer, c.forwarded, c.trusted), c.client) << c.peer << " / " << c.forwarded;
}

TEST(ClientAddress, ReadsEveryForwardedForLineAsOneList) {
  struct Case {
    std::vector<std::string_view> lines;
    const char* client;
  };
  const auto proxies = ranges({"127.0.0.0/8", "10.1.0.0/16"});
  const Case cases[] = {
      {{"6.6.6.6", "1.2.3.4"}, "1.2.3.4"},                      // the client's own line comes first
      {{"6.6.6.6, 7.7.7.7", "1.2.3.4, 10.1.2.3"}, "1.2.3.4"},  // then a trusted hop of ours
      {{"1.2.3.4", "10.1.2.3", "10.1.9.9"}, "1.2.3.4"},         // one line per hop
      {{"1.2.3.4", ""}, "1.2.3.4"},                             // an empty line adds nothing
      {{"6.6.6.6", "garbage"}, "127.0.0.1"},                    // nothing after it we can vouch for
      {{}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto l : c.lines) shown += "[" + std::string(l) + "]";
    EXPECT_EQ(clientAddress("127.0.0.1", c.lines, proxies), c.client) << shown;
    EXPECT_EQ(clientAddress("198.51.100.4", c.lines, proxies), "198.51.100.4") << shown;  // peer not a proxy
  }
}

TEST(RateLimiter, RefillsPerAddressAndKeepsAddressesApart) {
  RateLimiter limiter(2.0, 3.0);
  const auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_FALSE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("b", t0));
  EXPECT_FALSE(limiter.allow("a", t0 + std::chrono::milliseconds(400)));
  EXPECT_TRUE(limiter.allow("a", t0 + std::chrono::milliseconds(500)));
  RateLimiter off(0, 1);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.allow("a", t0));
}

TEST(ClientGroup, IPv4AloneIPv6ByItsPrefix) {
  struct Case {
    const char* address;
    unsigned prefix;
    const char* group;
  } cases[] = {
      {"198.51.100.7", 64, "198.51.100.7"},
      {"::ffff:198.51.100.7", 64, "198.51.100.7"},  // the same client however the socket names it
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
      {"2001:db8:1:2:ffff::1", 56, "2001:db8:1::/56"},
      {"2001:db8:1:2:ffff::1", 48, "2001:db8:1::/48"},
      {"2001:db8::1", 128, "2001:db8::1"},
      {"not-an-address", 64, "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientGroup(c.address, c.prefix), c.group) << c.address << " /" << c.prefix;
}

TEST(RateLimiter, OneIPv6PrefixSharesOneBucket) {
  RateLimiter limiter(1.0, 2.0);
  const auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(limiter.allow("fd00::1", t0));
  EXPECT_TRUE(limiter.allow("fd00::2", t0));
  EXPECT_FALSE(limiter.allow("fd00::ffff:3", t0));  // a fresh address in the same /64
  EXPECT_TRUE(limiter.allow("fd00:0:0:1::1", t0));  // the next /64 is another client
}

TEST(RateLimiter, ForgettingQuietAddressesDoesNotFreeAFlooder) {
  RateLimiter limiter(1.0, 2.0, 64, 4);
  const auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(limiter.allow("flood", t0));
  EXPECT_TRUE(limiter.allow("flood", t0));
  EXPECT_FALSE(limiter.allow("flood", t0));
  for (int i = 0; i < 3; ++i) limiter.allow("quiet" + std::to_string(i), t0 - std::chrono::minutes(1));
  EXPECT_TRUE(limiter.allow("new", t0));  // table full: the refilled ones go
  EXPECT_FALSE(limiter.allow("flood", t0));
}

SettingsOutcome parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
}

TEST(Settings, FlagsOverrideTheirEnvironmentVariables) {
  const auto o = parse({"--port", "9000", "--plain-http", "--trusted-proxy=10.0.0.0/8,::1", "--commit", "each"},
                       {{"NETCHECK_COLLECTOR_PORT", "1"}, {"NETCHECK_COLLECTOR_DATABASE", "postgresql://u:pw@h/db"},
                        {"NETCHECK_COLLECTOR_RATE", "0"}, {"NETCHECK_COLLECTOR_RETENTION_DAYS", "90"}});
  ASSERT_TRUE(o.settings) << o.message;
  EXPECT_EQ(o.settings->port, 9000);
  EXPECT_TRUE(o.settings->plainHttp);
  EXPECT_EQ(o.settings->trustedProxies.size(), 2u);
  EXPECT_FALSE(o.settings->groupCommit);
  EXPECT_EQ(o.settings->ratePerSecond, 0);
  EXPECT_EQ(databaseOf(*o.settings), "postgresql://u:pw@h/db");
  EXPECT_EQ(o.settings->retentionDays, 90);
  EXPECT_EQ(parse({}).settings->retentionDays, 0);  // off unless asked for
  EXPECT_EQ(parse({"--retention-days", "7"}, {{"NETCHECK_COLLECTOR_RETENTION_DAYS", "90"}}).settings->retentionDays, 7);
  EXPECT_EQ(databaseOf(*parse({"--data-dir", "/srv/c"}).settings), "/srv/c/reports.db");
}

TEST(Settings, HelpAndMistakesEndTheRunWithAReason) {
  const auto help = parse({"--help"});
  EXPECT_FALSE(help.settings);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.message.find("NETCHECK_COLLECTOR_TRUSTED_PROXIES"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {{"--port", "70000"}, {}, "--port: expects a port number"},
      {{"--port"}, {}, "--port needs a value"},
      {{"--bogus"}, {}, "unknown option --bogus"},
      {{"--trusted-proxy", "10.0.0.0/8,nope"}, {}, "'nope' is no address"},
      {{"--cert", "c.pem"}, {}, "--cert and --key go together"},
      {{}, {{"NETCHECK_COLLECTOR_MAX_BODY", "-5"}}, "NETCHECK_COLLECTOR_MAX_BODY: expects a positive number"},
      {{"--commit", "sometimes"}, {}, "expects group or each"},
      {{"--threads", "0"}, {}, "--threads: expects a number from 1 to 64"},
      {{"--threads", "100000"}, {}, "--threads: expects a number from 1 to 64"},
      {{"--retention-days", "-1"}, {}, "--retention-days: expects a number of days"},
      {{}, {{"NETCHECK_COLLECTOR_RETENTION_DAYS", "30d"}}, "NETCHECK_COLLECTOR_RETENTION_DAYS: expects a number of days"},
      {{"--retention-days", "99999999999"}, {}, "--retention-days: expects a number of days"},
      {{"--database", "host=127.0.0.1 port=1 password=TopSecret7"}, {}, "looks like a PostgreSQL connection string"},
      {{}, {{"NETCHECK_COLLECTOR_DATABASE", "mysql://root:TopSecret8@db/x"}}, "not a postgresql:// one"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args, c.env);
    EXPECT_FALSE(o.settings) << c.says;
    EXPECT_EQ(o.exitStatus, 2) << c.says;
    EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
    EXPECT_EQ(o.message.find("TopSecret"), std::string::npos) << o.message;
    EXPECT_EQ(o.message.find('\n'), o.message.size() - 1) << "one line: " << o.message;
  }
}

}  // namespace
}  // namespace collector

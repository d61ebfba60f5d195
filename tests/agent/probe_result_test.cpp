// The probe result text and the probe's dial target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe/dns/system_files.h"
#include "probe/resolve.h"

namespace netcheck {
namespace {

std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* t : texts) out.push_back(parseIp(t).value());
  return out;
}

TEST(ProbeResult, FormatsAnswerLists) {
  EXPECT_EQ(formatAnswers(ips({"1.2.3.4", "2001:db8::1"})), "1.2.3.4 (未知)");
  EXPECT_EQ(formatAnswers(ips({"2001:db8::c612", "2001:db8::1"})), "2001:db8::c612 (移动), 2001:db8::1 (未知)");
  EXPECT_EQ(formatAnswers(ips({"2001:db8::1", "::ffff:218.0.0.189"})), "218.0.0.189 (电信)");
  EXPECT_EQ(formatAnswers(ips({"198.18.0.1", "198.18.0.1"})), "198.18.0.1 (移动), 198.18.0.1 (移动)");
  EXPECT_EQ(formatAnswers({}), "");
}

TEST(ProbeResult, DialsTheProbeServerAtTheGivenPort) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto limit = std::chrono::seconds(3);
  // A UDP connect sends nothing; where no route leads, the error names the target.
  struct Case {
    const char* server;
    const char* target;
  };
  // An IPv4-mapped server is dialled and named as the IPv4 server it is.
  for (const Case c : {Case{"10.0.0.1", "10.0.0.1:53"}, Case{"2001:db8::53", "[2001:db8::53]:53"},
                       Case{"127.0.0.1", "127.0.0.1:53"}, Case{"::ffff:10.0.0.1", "10.0.0.1:53"},
                       Case{"::FFFF:7f00:1", "127.0.0.1:53"}, Case{"2001:DB8:0:0::53", "[2001:db8::53]:53"}}) {
    SCOPED_TRACE(c.server);
    auto dialled = dialProbeServer(c.server, 53, deadline, limit);
    if (auto* socket = std::get_if<platform::DatagramSocket>(&dialled))
      EXPECT_EQ(formatSocketAddress(socket->remote()), c.target);
    else
      EXPECT_EQ(std::get<std::string>(dialled).rfind(std::string("dial udp ") + c.target + ": ", 0), 0u)
          << std::get<std::string>(dialled);
  }
  struct Bad {
    const char* server;
    const char* error;
  };
  for (const Bad b : {Bad{" ", "dial udp: address  :53: not an IP address"},
                      Bad{"[::1]", "dial udp: address [[::1]]:53: unexpected '[' in address"},
                      Bad{"127.0.0.1:53", "dial udp: address [127.0.0.1:53]:53: not an IP address"},
                      Bad{"dns.example", "dial udp: address dns.example:53: not an IP address"}}) {
    auto dialled = dialProbeServer(b.server, 53, deadline, limit);
    ASSERT_TRUE(std::holds_alternative<std::string>(dialled)) << b.server;
    EXPECT_EQ(std::get<std::string>(dialled), b.error);
  }
  auto late = dialProbeServer("127.0.0.1", 53, std::chrono::steady_clock::now() - std::chrono::seconds(1), limit);
  EXPECT_EQ(std::get<std::string>(late), "dial udp 127.0.0.1:53: i/o timeout");
  auto lateMapped =
      dialProbeServer("::ffff:127.0.0.1", 53, std::chrono::steady_clock::now() - std::chrono::seconds(1), limit);
  EXPECT_EQ(std::get<std::string>(lateMapped), "dial udp 127.0.0.1:53: i/o timeout");
}

TEST(ProbeResult, BlankServerIsNoEmptyServer) {
  // One blank is not empty: it goes to the stub resolver with this system's
  // server list, and every dial fails on it, so nothing is sent anywhere.
  const std::string result = resolveDomainWithDNS("probe.invalid", " ");
  EXPECT_THAT(result, testing::StartsWith("解析失败: lookup probe.invalid on "));
  EXPECT_THAT(result, testing::EndsWith(":53: dial udp: address  :53: not an IP address"));
}

TEST(SystemFiles, HostsAndResolvConf) {
  const std::string hosts = "127.0.0.1 localhost\n# 10.0.0.1 probe.test\n10.0.0.2 a PROBE.TEST b\n"
                            "999.1.1.1 probe.test\nfe80::1%eth0 probe.test\n2001:db8::2 probe.test.\r\n";
  std::vector<std::string> got;
  for (const IpAddress& ip : dns::hostsAddresses(hosts, "probe.test")) got.push_back(formatIp(ip));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2", "2001:db8::2"}));
  EXPECT_TRUE(dns::hostsAddresses(hosts, "probe").empty());

  const auto servers = dns::parseResolvConf(
      "# generated\nsearch campus.example\nnameserver 10.1.1.1\nnameserver\tfe80::1%eth0\n"
      "options timeout:1\nnameserver 2001:db8::53 # v6\n;nameserver 10.9.9.9\n");
  EXPECT_EQ(dns::serverList(servers), (std::vector<std::string>{"10.1.1.1:53", "[2001:db8::53]:53"}));
  EXPECT_EQ(dns::serverList({}), (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
}

TEST(SystemFiles, ServersOfActiveAdaptersOnly) {
  const std::vector<dns::AdapterDns> adapters = {
      {true, true, ips({"10.1.1.1", "fec0:0:0:ffff::1", "fe80::1", "2001:db8::53"})},
      {true, false, ips({"10.2.2.2"})},   // no gateway
      {false, true, ips({"10.3.3.3"})},   // down
      {true, true, ips({"fec0::53", "10.4.4.4", "10.1.1.1"})},
  };
  std::vector<std::string> got;
  for (const IpAddress& ip : dns::serversOfActiveAdapters(adapters)) got.push_back(formatIp(ip));
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.1.1", "fe80::1", "2001:db8::53", "10.4.4.4", "10.1.1.1"}));
}

}  // namespace
}  // namespace netcheck

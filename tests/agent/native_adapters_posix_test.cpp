// Linux's own answer to the adapter query: the parsers of what the system
// says, the JSON it writes, and (inside the network namespace that
// tests/e2e/inventory_namespace_linux.sh builds) the whole answer.
#include "platform/posix/native_adapters.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "course.h"
#include "resolv_conf.h"
#include "inventory/interfaces.h"
#include "inventory/outbound.h"
#include "inventory/routes.h"
#include "platform/system_inventory.h"
#include "support/child_programs.h"
#include "support/fake_console.h"

namespace netcheck::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnvironment;
using testing_support::ScratchFolder;
using Servers = std::vector<std::string>;

TEST(ResolvConf, NameserverLinesInOrderAsWritten) {
  EXPECT_EQ(resolvConfNameservers("# generated\nsearch campus.example\nnameserver 10.0.0.1\n"
                                  "; nameserver 10.0.0.9\nnameserver\t2001:db8::53%eth0  # v6\n"
                                  "nameservers 10.0.0.8\nnameserver\noptions edns0\nnameserver 10.0.0.2"),
            (Servers{"10.0.0.1", "2001:db8::53%eth0", "10.0.0.2"}));
  EXPECT_EQ(resolvConfNameservers(""), Servers{});
}

TEST(DefaultRoutes, InterfacesWithAnUsableDefaultRouteOfEitherFamily) {
  const std::string ipv4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"  // not up
      "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n";     // 0.0.0.0/1
  const std::string ipv6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003   wg0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200       lo\n"
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001     eth1\n";
  EXPECT_EQ(defaultRouteInterfaces(ipv4, ipv6), (std::set<std::string>{"eth0", "wg0"}));
  EXPECT_TRUE(defaultRouteInterfaces("", "").empty());
}

TEST(ResolvedLinks, PerLinkServersAsWritten) {
  const auto servers = resolvedLinkServers(
      "Global: 9.9.9.9\nLink 2 (enp0s3): 10.0.2.3 fe80::1%2\nLink 3 (wlp2s0):\nLink 4 (tun (x)): 10.8.0.1#vpn.example\n");
  EXPECT_EQ(servers.at("enp0s3"), (Servers{"10.0.2.3", "fe80::1%2"}));
  EXPECT_EQ(servers.at("wlp2s0"), Servers{});
  EXPECT_EQ(servers.at("tun (x)"), Servers{"10.8.0.1#vpn.example"});
  EXPECT_EQ(servers.count("Global"), 0u);
}

// What we write must read back through the one decoder exactly as meant:
// the bare object for one adapter, the array for more, nothing for none.
TEST(AdapterJson, ReadsBackThroughTheDecoder) {
  const NativeAdapter eth{"eth0", {"10.0.0.5", "fe80::1"}, Servers{"10.0.0.1", ""}};
  const NativeAdapter odd{"we\"ird\\", {"192.0.2.7"}, std::nullopt};
  EXPECT_EQ(adapterQueryJson({}), "");
  EXPECT_EQ(adapterQueryJson({odd}), R"({"Description":"we\"ird\\","IPAddress":["192.0.2.7"],"DNSServerSearchOrder":null})");
  const InterfacesInfo one = decodeInterfaces("10.0.0.5", adapterQueryJson({eth}));
  EXPECT_EQ(one.summary, "eth0|10.0.0.5|10.0.0.1,");
  EXPECT_EQ(one.outboundIF, "eth0 (10.0.0.5)");
  EXPECT_EQ(decodeInterfaces("", adapterQueryJson({odd, eth})).summary, "we\"ird\\|192.0.2.7|;eth0|10.0.0.5|10.0.0.1,");
}

// Which state of the test namespace the script has set up, if any.
std::string stage() {
  const char* value = std::getenv("NETCHECK_TEST_NETNS");
  return value ? value : "";
}

// The namespace: up0 192.0.2.10/24 with the default route via 192.0.2.1,
// its peer up0peer 198.51.100.1/24, resolv.conf naming 192.0.2.53 and
// 192.0.2.54, and systemd's run folder hidden.
class NativeNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (stage() != "uplink") GTEST_SKIP() << "runs inside tests/e2e/inventory_namespace_linux.sh";
  }
  static const NativeAdapter* find(const std::vector<NativeAdapter>& adapters, const std::string& name) {
    for (const auto& adapter : adapters)
      if (adapter.name == name) return &adapter;
    return nullptr;
  }
  ScratchFolder scratch_;
};

TEST_F(NativeNamespace, AdaptersAndTheServersTheyUse) {
  const auto adapters = nativeAdapters({.resolvedDir = (scratch_.path() / "absent").string()}, 5s);
  ASSERT_EQ(adapters.size(), 2u);
  const NativeAdapter* up0 = find(adapters, "up0");
  const NativeAdapter* peer = find(adapters, "up0peer");
  ASSERT_TRUE(up0 && peer);
  ASSERT_FALSE(up0->addresses.empty());
  EXPECT_EQ(up0->addresses.front(), "192.0.2.10");
  for (std::size_t i = 1; i < up0->addresses.size(); ++i) EXPECT_NE(up0->addresses[i].find(':'), std::string::npos);
  EXPECT_EQ(up0->dns, (Servers{"192.0.2.53", "192.0.2.54"}));
  EXPECT_EQ(peer->addresses.front(), "198.51.100.1");
  EXPECT_EQ(peer->dns, std::nullopt);  // no default route through it
}

TEST_F(NativeNamespace, BehindTheResolvedStubTheUpstreamListCounts) {
  ScopedEnvironment path("PATH", scratch_.path().string());  // no resolvectl to ask
  std::filesystem::create_directories(scratch_.path() / "resolve");
  scratch_.write("resolve/resolv.conf", "nameserver 192.0.2.99\n");
  const auto adapters = nativeAdapters({.resolvConf = scratch_.write("stub.conf", "nameserver 127.0.0.53\n").string(),
                                        .resolvedDir = (scratch_.path() / "resolve").string()},
                                       5s);
  ASSERT_TRUE(find(adapters, "up0"));
  EXPECT_EQ(find(adapters, "up0")->dns, Servers{"192.0.2.99"});
}

TEST_F(NativeNamespace, WhileResolvedRunsItsPerLinkServersCount) {
  ScopedEnvironment path("PATH", (scratch_.path() / "bin").string());
  std::filesystem::create_directories(scratch_.path() / "bin");
  const auto tool = scratch_.write("bin/resolvectl",
                                   "#!/bin/sh\n[ \"$*\" = dns ] || exit 1\n"
                                   "printf 'Global: 192.0.2.250\\nLink 9 (up0peer): 198.51.100.53\\nLink 8 (up0):\\n'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const auto adapters = nativeAdapters({.resolvedDir = scratch_.path().string()}, 5s);
  ASSERT_TRUE(find(adapters, "up0") && find(adapters, "up0peer"));
  EXPECT_EQ(find(adapters, "up0")->dns, std::nullopt);
  EXPECT_EQ(find(adapters, "up0peer")->dns, Servers{"198.51.100.53"});
}

TEST_F(NativeNamespace, InventoryOutboundAddressAndRoutesAreTheNamespaces) {
  EXPECT_EQ(getOutboundIP(), "192.0.2.10");
  const InterfacesInfo info = getInterfacesInfo();
  EXPECT_EQ(info.outboundIF, "up0 (192.0.2.10)");
  EXPECT_NE(info.summary.find("up0|192.0.2.10|192.0.2.53,192.0.2.54"), std::string::npos) << info.summary;
  EXPECT_NE(info.summary.find("up0peer|198.51.100.1|"), std::string::npos) << info.summary;
  EXPECT_EQ(chooseProbeServer(info.adapters, info.outboundIF), "192.0.2.53");
  const std::string routes = getRoutes();
  EXPECT_NE(routes.find("default via 192.0.2.1 dev up0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.0/24 dev up0peer"), std::string::npos) << routes;
}

// The report of a whole course carries what this namespace holds; only the
// server exchanges and the probe are stood in for.
TEST_F(NativeNamespace, ReportCarriesTheRouteTableAndInventory) {
  Collectors collectors = systemCollectors();
  std::optional<ClientData> report;
  std::string probeServer;
  collectors.getPublicIP = [] { return std::string("203.0.113.9"); };
  collectors.resolveDomainWithDNS = [&](const std::string&, const std::string& server) {
    probeServer = server;
    return std::string("198.51.100.7 (未知)");
  };
  collectors.submitReport = [&](const ClientData& data) { report = data; };
  testing_support::ScriptedInput in({"网络中心\n"});
  testing_support::CapturedOutput out;
  runCourse(collectors, "probe.example.test", in, out);
  ASSERT_TRUE(report);
  EXPECT_EQ(probeServer, "192.0.2.53");
  EXPECT_EQ(report->LocalIP, "192.0.2.10");
  EXPECT_EQ(report->OutboundIF, "up0 (192.0.2.10)");
  EXPECT_EQ(report->ConfiguredDNS, "192.0.2.53, 192.0.2.54");
  EXPECT_NE(report->Routes.find("default via 192.0.2.1 dev up0"), std::string::npos) << report->Routes;
  EXPECT_NE(toJson(*report).find("\"routes\":\"default via 192.0.2.1 dev up0"), std::string::npos);
}

// The same namespace with a host route to 8.8.8.8 through the peer's
// network: the outbound address follows the route, whatever the default.
TEST(NativeNamespaceRoutes, OutboundAddressFollowsTheRouteTo8888) {
  if (stage() != "hostroute") GTEST_SKIP() << "runs inside tests/e2e/inventory_namespace_linux.sh";
  EXPECT_EQ(getOutboundIP(), "198.51.100.1");
  EXPECT_EQ(getInterfacesInfo().outboundIF, "up0peer (198.51.100.1)");
}

// And with no route to 8.8.8.8 at all: no outbound address, no outbound
// adapter text, and no interface that a default route would give DNS.
TEST(NativeNamespaceRoutes, NoRouteGivesNoOutboundAddress) {
  if (stage() != "noroute") GTEST_SKIP() << "runs inside tests/e2e/inventory_namespace_linux.sh";
  EXPECT_EQ(getOutboundIP(), "");
  const InterfacesInfo info = getInterfacesInfo();
  EXPECT_EQ(info.outboundIF, "");
  EXPECT_NE(info.summary.find("up0|192.0.2.10|"), std::string::npos) << info.summary;
  EXPECT_EQ(info.summary.find("192.0.2.53"), std::string::npos) << info.summary;
}

}  // namespace
}  // namespace netcheck::platform

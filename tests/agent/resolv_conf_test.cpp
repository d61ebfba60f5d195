// The one resolv.conf reader that the inventory (servers shown as written)
// and the probe (servers asked) share, and what the probe makes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dns_config.h"
#include "probe/dns/system_files.h"
#include "resolv_conf.h"

namespace netcheck {
namespace {

using Servers = std::vector<std::string>;

struct ResolvConfCase {
  const char* text;
  Servers servers;
};

TEST(ResolvConf, NameserverValuesAsWritten) {
  const ResolvConfCase cases[] = {
      {"", {}},
      {"nameserver 10.0.0.1", {"10.0.0.1"}},  // no final line feed
      {"# generated\nsearch campus.example\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
      // Comments: "#" and ";" alike, at the start of a line or after a value.
      {"# nameserver 10.0.0.9\n#nameserver 10.0.0.9\n; nameserver 10.0.0.9\n;nameserver 10.0.0.9\n", {}},
      {"nameserver 10.0.0.1 # office\nnameserver 10.0.0.2 ; lab\n", {"10.0.0.1", "10.0.0.2"}},
      {"nameserver 10.0.0.1;lab\nnameserver 10.0.0.2#office\n", {"10.0.0.1", "10.0.0.2"}},
      {"nameserver ;10.0.0.1\nnameserver #10.0.0.2\n", {}},
      // Blanks, tabs, carriage returns; only the first value counts.
      {"  nameserver\t 10.0.0.3   10.0.0.4\r\n", {"10.0.0.3"}},
      {"nameserver\t2001:db8::53%eth0  # v6\n", {"2001:db8::53%eth0"}},
      // Not the keyword, or no value.
      {"nameservers 10.0.0.8\nNAMESERVER 10.0.0.7\nnameserver\nnameserver   \noptions edns0\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvConfNameservers(c.text), c.servers) << c.text;
}

TEST(ResolvConf, TheProbeAsksTheAddressesAmongThem) {
  const std::string text = "nameserver 10.0.0.1;lab\nnameserver fe80::1%eth0\nnameserver probe.example\n"
                           "nameserver 2001:db8::53\n";
  std::vector<std::string> asked = dns::serverList(dns::parseResolvConf(text));
  EXPECT_EQ(asked, (Servers{"10.0.0.1:53", "[2001:db8::53]:53"}));

  // The system's facts: resolv.conf where there is one, the active adapters'
  // servers where the system lists adapters.
  platform::SystemDnsFacts onLinux{.resolvConf = text, .adapters = {}};
  EXPECT_EQ(dns::serverList(dns::systemDnsServers(onLinux)), asked);
  platform::SystemDnsFacts onWindows{.resolvConf = std::nullopt,
                                   .adapters = {{true, true, {parseIp("10.1.1.1").value()}},
                                                {false, true, {parseIp("10.2.2.2").value()}}}};
  EXPECT_EQ(dns::serverList(dns::systemDnsServers(onWindows)), (Servers{"10.1.1.1:53"}));
  EXPECT_EQ(dns::serverList(dns::systemDnsServers({})), (Servers{"127.0.0.1:53", "[::1]:53"}));
}

}  // namespace
}  // namespace netcheck

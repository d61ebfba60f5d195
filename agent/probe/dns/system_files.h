#pragma once
// The system's name files as the stub resolver reads them: the hosts file
// and resolv.conf, both decoded from their text, and the server list.
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "platform/dns_config.h"

namespace netcheck::dns {

// The addresses that a hosts file gives `name`, in file order. Names match
// without regard to ASCII case or a trailing dot; "#" starts a comment.
// Lines whose address is not a plain IP address are passed over.
std::vector<IpAddress> hostsAddresses(std::string_view hostsText, std::string_view name);

// The addresses on the "nameserver" lines of a resolv.conf, in order, as
// resolvConfNameservers reads them; an entry that is no plain IP address
// (a zone suffix, a name) is passed over.
std::vector<IpAddress> parseResolvConf(std::string_view text);

using AdapterDns = platform::AdapterDns;

// The servers of every adapter that is up and has a gateway, in adapter
// order, without IPv6 servers whose first group is fec0: Windows lists
// fec0:0:0:ffff::1-3 on adapters whose IPv6 DNS was never set, and nothing
// answers there.
std::vector<IpAddress> serversOfActiveAdapters(const std::vector<AdapterDns>& adapters);

// The configured DNS servers in the system's order; empty when none. Linux:
// the nameserver lines of resolv.conf. Windows: the servers of the active
// adapters, as above.
std::vector<IpAddress> systemDnsServers(const platform::SystemDnsFacts& facts);

// Server list entries: "a.b.c.d:53" or "[v6]:53" for each server, or the
// local defaults "127.0.0.1:53" and "[::1]:53" when there is none.
std::vector<std::string> serverList(const std::vector<IpAddress>& servers);

}  // namespace netcheck::dns

#pragma once
// Where this system keeps its DNS configuration: the hosts file and the DNS
// servers it would ask.
#include <string>
#include <vector>

#include "address.h"

namespace netcheck::platform {

// Linux: /etc/hosts. Windows: the system directory + "/Drivers/etc/hosts".
std::string hostsFilePath();  // UTF-8

// The configured DNS servers in the system's order; empty when none.
// Linux: the nameserver lines of /etc/resolv.conf. Windows: the servers of
// every adapter that is up and has a gateway, without the fec0 site-local
// placeholders that Windows lists where IPv6 DNS was never set.
std::vector<IpAddress> systemDnsServers();

}  // namespace netcheck::platform

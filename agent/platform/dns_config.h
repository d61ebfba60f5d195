#pragma once
// Where this system keeps its DNS configuration, as the system gives it: the
// hosts file's path and the unparsed facts about its DNS servers. The probe
// reads them (probe/dns/system_files.h).
#include <optional>
#include <string>
#include <vector>

#include "address.h"

namespace netcheck::platform {

// Linux: /etc/hosts. Windows: the system directory + "/Drivers/etc/hosts".
std::string hostsFilePath();  // UTF-8

// What Windows tells of one adapter, as far as choosing DNS servers goes.
struct AdapterDns {
  bool up = false;
  bool hasGateway = false;
  std::vector<IpAddress> servers;
};

// Linux: the text of /etc/resolv.conf (nothing when it cannot be read).
// Windows: every adapter, in the system's order.
struct SystemDnsFacts {
  std::optional<std::string> resolvConf;
  std::vector<AdapterDns> adapters;
};
SystemDnsFacts systemDnsFacts();

}  // namespace netcheck::platform

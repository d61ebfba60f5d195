#pragma once
// The adapter inventory: adapters with IPv4 addresses and their DNS servers.
#include <string>
#include <vector>

namespace netcheck {

struct InterfaceDetails {
  std::string Name;              // the adapter's description
  std::vector<std::string> IPs;  // addresses with an IPv4 form, as the system wrote them
  std::vector<std::string> DNS;  // DNS server search order, unchanged
};

struct InterfacesInfo {
  std::vector<InterfaceDetails> adapters;
  std::string summary;     // "name|ip,ip|dns,dns;..."
  std::string outboundIF;  // "name (local outbound address)", or empty
};

InterfacesInfo getInterfacesInfo();

}  // namespace netcheck

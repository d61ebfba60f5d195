#pragma once
// The adapter inventory: adapters with IPv4 addresses and their DNS servers.
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

struct InterfaceDetails {
  std::string Name;              // the adapter's description
  std::vector<std::string> IPs;  // addresses with an IPv4 form, as the system wrote them
  std::vector<std::string> DNS;  // DNS server search order, unchanged
  friend bool operator==(const InterfaceDetails&, const InterfaceDetails&) = default;
};

struct InterfacesInfo {
  std::vector<InterfaceDetails> adapters;
  std::string summary;     // "name|ip,ip|dns,dns;..."
  std::string outboundIF;  // "name (local outbound address)", or empty
};

InterfacesInfo getInterfacesInfo();

// The inventory from the adapter query's captured output (empty when the
// query failed): a JSON object for one adapter, an array for several, each
// with "Description", "IPAddress" and "DNSServerSearchOrder". The adapter
// that lists `outboundIP` (the last one, if several do) names the outbound
// adapter; with an empty `outboundIP` there is none.
InterfacesInfo decodeInterfaces(std::string_view outboundIP, std::string_view queryOutput);

}  // namespace netcheck

#pragma once
// Resolution of the probe domain and the probe result text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address.h"
#include "platform/datagram.h"
#include "probe/dns/stub_resolver.h"

namespace netcheck {

// Through the system resolver: "addr (label), ..." or "解析失败: " + error.
std::string resolveDomain(std::string_view domain);

// Through our stub resolver with every exchange sent to dnsServer port 53;
// an empty dnsServer means resolveDomain(domain).
std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer);

// What the stub path fixes, as parameters so tests can use loopback ports,
// short limits and their own hosts file and server list.
struct ProbeSettings {
  std::uint16_t port = 53;
  std::chrono::milliseconds dialLimit{3000};
  dns::StubSettings stub;
};

// The stub path alone (dnsServer is used as given, even when empty).
std::string resolveThroughServer(std::string_view domain, std::string_view dnsServer, const ProbeSettings& settings);

// The dial function of the probe: whatever entry the resolver asks for, a
// UDP socket connected to dnsServer at `port` ("[dnsServer]" when it holds a
// ":"), or the dial error.
std::variant<platform::DatagramSocket, std::string> dialProbeServer(std::string_view dnsServer, std::uint16_t port,
                                                                    platform::Deadline deadline,
                                                                    std::chrono::milliseconds setupLimit);

// The probe result text of an answer list: IPv4 forms first with their
// labels; IPv6 texts only when no address has an IPv4 form; ", " between.
std::string formatAnswers(const std::vector<IpAddress>& ips);

}  // namespace netcheck

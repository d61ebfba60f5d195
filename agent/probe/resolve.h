#pragma once
// Resolution of the probe domain and the probe result text.
#include <string>
#include <string_view>

namespace netcheck {

// Through the system resolver: "addr (label), ..." or "解析失败: " + error.
std::string resolveDomain(std::string_view domain);

// Through our stub resolver with every exchange sent to dnsServer port 53;
// an empty dnsServer means resolveDomain(domain).
std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer);

}  // namespace netcheck

#include "probe/resolve.h"

namespace netcheck {

// PLACEHOLDER: neither resolver is built yet; both answer as a failed lookup.
std::string resolveDomain(std::string_view domain) {
  return "解析失败: lookup " + std::string(domain) + ": resolver not built yet";
}

std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer) {
  if (dnsServer.empty()) return resolveDomain(domain);
  return "解析失败: lookup " + std::string(domain) + ": stub resolver not built yet";
}

}  // namespace netcheck

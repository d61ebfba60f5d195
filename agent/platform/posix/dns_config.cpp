#include "platform/dns_config.h"

#include <fstream>
#include <iterator>

#include "probe/dns/system_files.h"

namespace netcheck::platform {

std::string hostsFilePath() { return "/etc/hosts"; }

std::vector<IpAddress> systemDnsServers() {
  std::ifstream in("/etc/resolv.conf", std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return dns::parseResolvConf(text);
}

}  // namespace netcheck::platform

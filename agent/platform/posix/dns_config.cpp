#include "platform/dns_config.h"

#include "text.h"

namespace netcheck::platform {

std::string hostsFilePath() { return "/etc/hosts"; }

SystemDnsFacts systemDnsFacts() { return {.resolvConf = readWholeFile("/etc/resolv.conf"), .adapters = {}}; }

}  // namespace netcheck::platform

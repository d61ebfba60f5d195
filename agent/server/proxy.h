#pragma once
// Which proxy, if any, carries a request. The environment is the only source:
// HTTPS_PROXY (https_proxy when that is empty) names the proxy, NO_PROXY
// (no_proxy) lists what is reached directly. No system-wide setting is read,
// so a run behaves the same whoever's machine it is on.
#include <optional>
#include <string>

#include "server/url.h"

namespace netcheck {

struct ProxySettings {
  std::string httpsProxy;  // as the environment gives it
  std::string noProxy;
};

ProxySettings proxySettingsFromEnvironment();

// The proxy for a request to `target`, or nothing for a direct connection.
// Only https targets go through the proxy; localhost and loopback addresses
// never do. A proxy setting that is not a URL (or host:port) is ignored.
std::optional<Url> proxyFor(const Url& target, const ProxySettings& settings);

// True when a NO_PROXY list sends `target` directly. Entries, separated by
// commas: "*"; a host name, matching itself and its subdomains (".campus.edu"
// and "*.campus.edu" match subdomains only); any of those with ":port"; an IP
// address; a CIDR range.
bool bypassesProxy(const Url& target, std::string_view noProxy);

}  // namespace netcheck

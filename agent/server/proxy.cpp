#include "server/proxy.h"

#include <algorithm>
#include <cstdlib>

#include "address.h"
#include "text.h"
#include "utf8.h"

namespace netcheck {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool isLoopback(const Url& target) {
  if (target.host == "localhost" || target.host.ends_with(".localhost")) return true;
  const auto ip = parseIp(target.host);
  if (!ip) return false;
  if (const auto v4 = ipv4Form(*ip)) return (*v4)[0] == 127;
  return *ip == parseIp("::1");
}

// One NO_PROXY entry against the target.
bool entryMatches(std::string_view entry, const Url& target, const std::optional<IpAddress>& targetIp) {
  if (entry == "*") return true;
  if (const auto net = parseCidr(entry)) return targetIp && contains(*net, *targetIp);
  if (const auto ip = parseIp(entry)) return targetIp && *ip == *targetIp;

  // host[:port], [v6]:port
  std::string_view host = entry;
  std::optional<std::uint16_t> port;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (after.starts_with(":")) port = static_cast<std::uint16_t>(std::atoi(std::string(after.substr(1)).c_str()));
    const auto ip = parseIp(host);
    return ip && targetIp && *ip == *targetIp && (!port || *port == target.port);
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string portText(host.substr(colon + 1));
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    port = static_cast<std::uint16_t>(std::atoi(portText.c_str()));
    host = host.substr(0, colon);
    if (const auto ip = parseIp(host)) return targetIp && *ip == *targetIp && *port == target.port;
  }
  if (port && *port != target.port) return false;

  bool subdomainsOnly = false;
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with(".")) {
    subdomainsOnly = true;
    host.remove_prefix(1);
  }
  while (host.ends_with(".")) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string_view name = target.host;
  while (name.ends_with(".")) name.remove_suffix(1);
  if (!subdomainsOnly && name == host) return true;
  return name.size() > host.size() && name.ends_with(host) && name[name.size() - host.size() - 1] == '.';
}

}  // namespace

ProxySettings proxySettingsFromEnvironment() {
  ProxySettings settings;
  settings.httpsProxy = environment("HTTPS_PROXY");
  if (settings.httpsProxy.empty()) settings.httpsProxy = environment("https_proxy");
  settings.noProxy = environment("NO_PROXY");
  if (settings.noProxy.empty()) settings.noProxy = environment("no_proxy");
  return settings;
}

bool bypassesProxy(const Url& target, std::string_view noProxy) {
  const std::optional<IpAddress> targetIp = parseIp(target.host);
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    const std::string entry = asciiLower(utf8::trimWhiteSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, target, targetIp)) return true;
  }
  return false;
}

std::optional<Url> proxyFor(const Url& target, const ProxySettings& settings) {
  if (target.scheme != "https") return std::nullopt;
  const std::string_view raw = utf8::trimWhiteSpace(settings.httpsProxy);
  if (raw.empty() || isLoopback(target) || bypassesProxy(target, settings.noProxy)) return std::nullopt;
  // "proxy.campus.edu:3128" is how many people write it: read it as http.
  std::optional<Url> proxy = parseUrl(raw);
  if (!proxy && raw.find("://") == std::string_view::npos) proxy = parseUrl("http://" + std::string(raw));
  if (!proxy) return std::nullopt;
  if (!proxy->explicitPort && proxy->port == 0) return std::nullopt;
  return proxy;
}

}  // namespace netcheck

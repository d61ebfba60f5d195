#pragma once
// Linux's own answer to the adapter query: the interfaces that are up, not
// loopback and hold an IPv4 address, each with the DNS servers it really
// uses, written as the same JSON the Windows query gives.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::platform {

struct NativeAdapter {
  std::string name;
  std::vector<std::string> addresses;             // IPv4 first, then IPv6
  std::optional<std::vector<std::string>> dns;    // null when it has none
};

// Where the facts are read; tests point these at fixtures.
struct NativeSources {
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvedDir = "/run/systemd/resolve";  // present while systemd-resolved runs
  std::string procNet = "/proc/net";
};

// Interfaces that carry a default route, from /proc/net/route and
// /proc/net/ipv6_route (either may be empty).
std::set<std::string> defaultRouteInterfaces(std::string_view ipv4Table, std::string_view ipv6Table);

// Per-link servers from `resolvectl dns`: "Link 2 (eth0): 10.0.0.1 ...".
std::map<std::string, std::vector<std::string>> resolvedLinkServers(std::string_view output);

// The JSON answer: "" for no adapter, an object for one, an array for more.
std::string adapterQueryJson(const std::vector<NativeAdapter>& adapters);

// The interfaces of this network namespace with their DNS servers.
std::vector<NativeAdapter> nativeAdapters(const NativeSources& sources, std::chrono::milliseconds childLimit);

}  // namespace netcheck::platform

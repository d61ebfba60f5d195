#include "platform/posix/native_adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/posix/sockaddr.h"
#include "platform/process.h"
#include "json_text.h"
#include "resolv_conf.h"
#include "text.h"

namespace netcheck::platform {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> result;
  std::size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t\r", pos);
    if (pos == std::string_view::npos) return result;
    const std::size_t end = line.find_first_of(" \t\r", pos);
    result.emplace_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end;
  }
}

// A missing file reads as empty: it then simply names nothing.
std::string readFile(const std::string& path) { return readWholeFile(path).value_or(std::string()); }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void appendStringArray(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, items[i]);
  }
  out += ']';
}

// The systemd-resolved stub, which forwards to the upstream servers that
// resolved lists in its own copy of resolv.conf.
constexpr std::string_view kResolvedStub = "127.0.0.53";

// The servers that interfaces with a default route use when resolved does
// not tell us per link: resolv.conf's, or behind resolved's stub its
// upstream list.
std::vector<std::string> systemServers(const NativeSources& sources) {
  std::vector<std::string> servers = resolvConfNameservers(readFile(sources.resolvConf));
  const bool onlyStub = !servers.empty() && std::all_of(servers.begin(), servers.end(),
                                                        [](const std::string& s) { return s == kResolvedStub; });
  if (onlyStub) servers = resolvConfNameservers(readFile(sources.resolvedDir + "/resolv.conf"));
  return servers;
}

// Per-link servers while resolved runs; nothing when it does not or will
// not say.
std::optional<std::map<std::string, std::vector<std::string>>> resolvedServers(
    const NativeSources& sources, std::chrono::milliseconds childLimit) {
  if (!isDirectory(sources.resolvedDir)) return std::nullopt;
  const ChildResult result = runChild({"resolvectl", {"dns"}}, childLimit);
  if (!result.ok()) return std::nullopt;
  return resolvedLinkServers(result.output);
}

}  // namespace

std::set<std::string> defaultRouteInterfaces(std::string_view ipv4Table, std::string_view ipv6Table) {
  constexpr unsigned long kRouteUp = 0x1, kRouteReject = 0x200;
  const auto usable = [&](const std::string& flags) {
    const unsigned long value = std::strtoul(flags.c_str(), nullptr, 16);
    return (value & kRouteUp) && !(value & kRouteReject);
  };
  std::set<std::string> names;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  for (const std::string_view line : lines(ipv4Table)) {
    const auto f = words(line);
    if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000" && usable(f[3])) names.insert(f[0]);
  }
  // Destination PrefixLength Source SourcePrefixLength NextHop Metric RefCnt Use Flags Device
  for (const std::string_view line : lines(ipv6Table)) {
    const auto f = words(line);
    if (f.size() >= 10 && f[0] == std::string(32, '0') && f[1] == "00" && usable(f[8])) names.insert(f[9]);
  }
  return names;
}

std::map<std::string, std::vector<std::string>> resolvedLinkServers(std::string_view output) {
  std::map<std::string, std::vector<std::string>> servers;
  for (const std::string_view line : lines(output)) {
    if (!line.starts_with("Link ")) continue;
    const std::size_t open = line.find(" (");
    const std::size_t close = line.find("):", open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    const std::string name(line.substr(open + 2, close - open - 2));
    servers[name] = words(line.substr(close + 2));
  }
  return servers;
}

std::string adapterQueryJson(const std::vector<NativeAdapter>& adapters) {
  if (adapters.empty()) return {};
  std::string out;
  if (adapters.size() > 1) out += '[';
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"Description\":";
    appendJsonString(out, adapters[i].name);
    out += ",\"IPAddress\":";
    appendStringArray(out, adapters[i].addresses);
    out += ",\"DNSServerSearchOrder\":";
    if (adapters[i].dns)
      appendStringArray(out, *adapters[i].dns);
    else
      out += "null";
    out += '}';
  }
  if (adapters.size() > 1) out += ']';
  return out;
}

std::vector<NativeAdapter> nativeAdapters(const NativeSources& sources, std::chrono::milliseconds childLimit) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  struct Found {
    unsigned index = 0;
    NativeAdapter adapter;
    std::vector<std::string> ipv6;
    bool hasIpv4 = false;
  };
  std::map<std::string, Found> byName;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const auto address = fromSockaddr(entry->ifa_addr, length);
    if (!address) continue;
    Found& found = byName[entry->ifa_name];
    found.adapter.name = entry->ifa_name;
    found.index = ::if_nametoindex(entry->ifa_name);
    if (family == AF_INET) {
      found.adapter.addresses.push_back(formatIp(address->ip));
      found.hasIpv4 = true;
    } else {
      found.ipv6.push_back(formatIp(address->ip));
    }
  }
  ::freeifaddrs(list);

  std::vector<Found> ordered;
  for (auto& [name, found] : byName)
    if (found.hasIpv4) ordered.push_back(std::move(found));
  std::stable_sort(ordered.begin(), ordered.end(), [](const Found& a, const Found& b) { return a.index < b.index; });
  if (ordered.empty()) return {};

  const auto perLink = resolvedServers(sources, childLimit);
  std::set<std::string> routed;
  std::vector<std::string> shared;
  if (!perLink) {
    routed = defaultRouteInterfaces(readFile(sources.procNet + "/route"), readFile(sources.procNet + "/ipv6_route"));
    shared = systemServers(sources);
  }
  std::vector<NativeAdapter> adapters;
  for (Found& found : ordered) {
    NativeAdapter adapter = std::move(found.adapter);
    adapter.addresses.insert(adapter.addresses.end(), found.ipv6.begin(), found.ipv6.end());
    std::vector<std::string> servers;
    if (perLink) {
      if (const auto it = perLink->find(adapter.name); it != perLink->end()) servers = it->second;
    } else if (routed.count(adapter.name)) {
      servers = shared;
    }
    if (!servers.empty()) adapter.dns = std::move(servers);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace netcheck::platform

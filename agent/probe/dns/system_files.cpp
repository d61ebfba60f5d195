#include "probe/dns/system_files.h"

#include <algorithm>

#include "resolv_conf.h"
#include "text.h"

namespace netcheck::dns {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The blank-separated fields of one line, comments removed.
std::vector<std::string_view> fields(std::string_view line) {
  const std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    visit(fields(text.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

std::string_view withoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool sameName(std::string_view a, std::string_view b) {
  a = withoutTrailingDot(a);
  b = withoutTrailingDot(b);
  return equalsIgnoringAsciiCase(a, b);
}

}  // namespace

std::vector<IpAddress> hostsAddresses(std::string_view hostsText, std::string_view name) {
  std::vector<IpAddress> out;
  if (withoutTrailingDot(name).empty()) return out;
  forEachLine(hostsText, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 2) return;
    const auto address = parseIp(f[0]);
    if (!address) return;
    for (std::size_t i = 1; i < f.size(); ++i)
      if (sameName(f[i], name)) {
        out.push_back(*address);
        return;
      }
  });
  return out;
}

std::vector<IpAddress> parseResolvConf(std::string_view text) {
  std::vector<IpAddress> out;
  for (const std::string& entry : resolvConfNameservers(text))
    if (const auto address = parseIp(entry)) out.push_back(*address);
  return out;
}

std::vector<IpAddress> systemDnsServers(const platform::SystemDnsFacts& facts) {
  std::vector<IpAddress> out = facts.resolvConf ? parseResolvConf(*facts.resolvConf) : std::vector<IpAddress>();
  for (const IpAddress& ip : serversOfActiveAdapters(facts.adapters)) out.push_back(ip);
  return out;
}

std::vector<IpAddress> serversOfActiveAdapters(const std::vector<AdapterDns>& adapters) {
  std::vector<IpAddress> out;
  for (const AdapterDns& adapter : adapters) {
    if (!adapter.up || !adapter.hasGateway) continue;
    for (const IpAddress& ip : adapter.servers)
      if (!(ip.isV6() && ip.bytes[0] == 0xfe && ip.bytes[1] == 0xc0)) out.push_back(ip);
  }
  return out;
}

std::vector<std::string> serverList(const std::vector<IpAddress>& servers) {
  std::vector<std::string> entries;
  for (const IpAddress& ip : servers) entries.push_back(formatSocketAddress({ip, 53}));
  if (entries.empty()) entries = {"127.0.0.1:53", "[::1]:53"};
  return entries;
}

}  // namespace netcheck::dns

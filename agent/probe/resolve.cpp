#include "probe/resolve.h"

#include <algorithm>

#include "platform/dns_config.h"
#include "platform/system_resolver.h"
#include "probe/dns/system_files.h"
#include "probe/isp.h"

namespace netcheck {

namespace {

const std::string kFailurePrefix = "解析失败: ";

std::string piece(const std::string& addressText) { return addressText + " (" + getIPISP(addressText) + ")"; }

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[host]:port", strictly: a host that is itself bracketed or
// holds a port does not pass.
std::variant<HostPort, std::string> splitHostPort(std::string_view target) {
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in address");
    const std::string_view host = target.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return std::string("unexpected '[' in address");
    if (close + 1 >= target.size() || target[close + 1] != ':') return std::string("missing port in address");
    const std::string_view port = target.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::string("too many colons in address");
    return HostPort{host, port};
  }
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::string("missing port in address");
  const std::string_view host = target.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::string("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return std::string("unexpected bracket in address");
  return HostPort{host, target.substr(colon + 1)};
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string formatAnswers(const std::vector<IpAddress>& ips) {
  std::vector<std::string> pieces;
  for (const IpAddress& ip : ips)
    if (const auto v4 = ipv4Form(ip)) pieces.push_back(piece(formatIp(IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]))));
  if (pieces.empty())
    for (const IpAddress& ip : ips) pieces.push_back(piece(formatIp(ip)));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += pieces[i];
  }
  return out;
}

std::variant<platform::DatagramSocket, std::string> dialProbeServer(std::string_view dnsServer, std::uint16_t port,
                                                                    platform::Deadline deadline,
                                                                    std::chrono::milliseconds setupLimit) {
  // Any ":" means IPv6 to us, so the text goes in brackets, even when it
  // already has some or carries a port: the split below then refuses it.
  const bool bracket = dnsServer.find(':') != std::string_view::npos;
  std::string target;
  if (bracket) target += '[';
  target += dnsServer;
  if (bracket) target += ']';
  target += ':';
  target += std::to_string(port);
  const auto split = splitHostPort(target);
  if (const auto* reason = std::get_if<std::string>(&split)) return "dial udp: address " + target + ": " + *reason;
  const HostPort& parts = std::get<HostPort>(split);
  const auto ip = parseIp(parts.host);
  if (!ip) return "dial udp: address " + target + ": not an IP address";
  const auto targetPort = parsePort(parts.port);
  if (!targetPort) return "dial udp: address " + target + ": invalid port";
  // An IPv4-mapped server is an IPv4 server: dialled with an IPv4 socket
  // (Windows keeps IPv6 sockets IPv6-only) and named as one in errors.
  SocketAddress remote{*ip, *targetPort};
  if (const auto v4 = ipv4Form(*ip)) remote.ip = IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  const std::string remoteText = formatSocketAddress(remote);
  // Connecting a UDP socket sends nothing and does not block, so the set-up
  // limit can only have run out before we start.
  const auto limit = std::min(deadline, std::chrono::steady_clock::now() + setupLimit);
  if (std::chrono::steady_clock::now() >= limit) return "dial udp " + remoteText + ": i/o timeout";
  auto socket = platform::DatagramSocket::connect(remote);
  if (auto* failure = std::get_if<std::string>(&socket)) return "dial udp " + remoteText + ": " + *failure;
  return socket;
}

std::string resolveDomain(std::string_view domain) {
  const platform::SystemLookup lookup = platform::systemLookup(domain);
  if (lookup.error) return kFailurePrefix + *lookup.error;
  return formatAnswers(lookup.addresses);
}

std::string resolveThroughServer(std::string_view domain, std::string_view dnsServer, const ProbeSettings& settings) {
  // A new dial function for every lookup, holding its own copy of the server.
  const std::string server(dnsServer);
  const dns::DialFunction dial = [server, &settings](std::string_view, platform::Deadline deadline) {
    return dialProbeServer(server, settings.port, deadline, settings.dialLimit);
  };
  const dns::LookupResult result = dns::lookupAddresses(domain, settings.stub, dial);
  if (result.error) return kFailurePrefix + *result.error;
  return formatAnswers(result.addresses);
}

std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer) {
  if (dnsServer.empty()) return resolveDomain(domain);
  ProbeSettings settings;
  settings.stub.hostsFile = platform::hostsFilePath();
  settings.stub.servers = dns::serverList(dns::systemDnsServers(platform::systemDnsFacts()));
  return resolveThroughServer(domain, dnsServer, settings);
}

}  // namespace netcheck

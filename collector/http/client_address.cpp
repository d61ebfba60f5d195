#include "http/client_address.h"

namespace collector {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// IPv4-mapped addresses are read as the IPv4 address they are, so a range
// written either way matches both forms of the same peer.
std::optional<netcheck::IpAddress> addressOf(std::string_view text) {
  auto ip = netcheck::parseIp(trim(text));
  if (ip && ip->isV6())
    if (const auto v4 = netcheck::ipv4Form(*ip)) return netcheck::IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  return ip;
}

}  // namespace

std::optional<IpNetwork> parseNetwork(std::string_view text) {
  text = trim(text);
  if (text.find('/') != std::string_view::npos) {
    auto net = netcheck::parseCidr(text);
    if (net && net->base.isV6() && netcheck::ipv4Form(net->base) && net->prefixLength >= 96) {
      const auto v4 = *netcheck::ipv4Form(net->base);
      return IpNetwork{netcheck::IpAddress::v4(v4[0], v4[1], v4[2], v4[3]), net->prefixLength - 96};
    }
    return net;
  }
  const auto ip = addressOf(text);
  if (!ip) return std::nullopt;
  return IpNetwork{*ip, ip->length * 8u};
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  const auto ip = netcheck::parseIp(trim(text));
  if (!ip) return std::nullopt;
  return netcheck::formatIp(*ip);
}

std::string clientGroup(std::string_view address, unsigned v6Prefix) {
  auto ip = addressOf(address);
  if (!ip) return std::string(address);
  if (!ip->isV6() || v6Prefix >= 128) return netcheck::formatIp(*ip);
  for (unsigned bit = v6Prefix; bit < 128; ++bit) ip->bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return netcheck::formatIp(*ip) + "/" + std::to_string(v6Prefix);
}

bool contains(const std::vector<IpNetwork>& ranges, std::string_view address) {
  const auto ip = addressOf(address);
  if (!ip) return false;
  for (const auto& net : ranges)
    if (netcheck::contains(net, *ip)) return true;
  return false;
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<IpNetwork>& trusted) {
  std::string client = canonicalAddress(peer).value_or(std::string(peer));
  if (!contains(trusted, client)) return client;
  while (!forwardedFor.empty()) {
    const auto comma = forwardedFor.rfind(',');
    const auto entry = forwardedFor.substr(comma == std::string_view::npos ? 0 : comma + 1);
    forwardedFor = forwardedFor.substr(0, comma == std::string_view::npos ? 0 : comma);
    const auto address = canonicalAddress(entry);
    if (!address) break;
    client = *address;
    if (!contains(trusted, client)) break;
  }
  return client;
}

std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedForLines,
                          const std::vector<IpNetwork>& trusted) {
  std::string combined;
  for (const auto line : forwardedForLines) {
    if (trim(line).empty()) continue;
    if (!combined.empty()) combined += ',';
    combined += line;
  }
  return clientAddress(peer, combined, trusted);
}

}  // namespace collector

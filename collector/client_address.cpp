#include "client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace collector {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns the 16-byte form and whether the text was IPv4.
std::optional<std::pair<std::array<std::uint8_t, 16>, bool>> parseAddress(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return std::pair{bytes, true};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return std::pair{bytes, false};
  }
  return std::nullopt;
}

bool isMapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

bool inNetwork(const IpNetwork& net, const std::array<std::uint8_t, 16>& addr) {
  unsigned bits = net.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> take);
    if ((net.bytes[i] & mask) != (addr[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::optional<IpNetwork> parseNetwork(std::string_view text) {
  text = trim(text);
  const auto slash = text.find('/');
  const auto addr = parseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const unsigned maxPrefix = addr->second ? 32 : 128;
  unsigned prefix = maxPrefix;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || prefix > maxPrefix)
      return std::nullopt;
  }
  return IpNetwork{addr->first, addr->second ? prefix + 96 : prefix};
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  const auto addr = parseAddress(trim(text));
  if (!addr) return std::nullopt;
  char out[INET6_ADDRSTRLEN] = {};
  if (isMapped(addr->first)) {
    inet_ntop(AF_INET, addr->first.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, addr->first.data(), out, sizeof out);
  }
  return std::string(out);
}

bool contains(const std::vector<IpNetwork>& ranges, std::string_view address) {
  const auto addr = parseAddress(trim(address));
  if (!addr) return false;
  for (const auto& net : ranges)
    if (inNetwork(net, addr->first)) return true;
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

}  // namespace collector

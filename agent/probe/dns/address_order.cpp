#include "probe/dns/address_order.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "platform/udp.h"

namespace netcheck::dns {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// IPv4 addresses take part as IPv4-mapped IPv6 addresses, as the policy
// table expects.
Bytes asV6(const IpAddress& ip) {
  if (ip.isV6()) return ip.bytes;
  Bytes out{};
  out[10] = out[11] = 0xff;
  std::copy_n(ip.bytes.begin(), 4, out.begin() + 12);
  return out;
}

unsigned commonPrefixLength(const Bytes& a, const Bytes& b, unsigned limit) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < 16 && bits < limit; ++i) {
    const std::uint8_t diff = a[i] ^ b[i];
    if (diff == 0) {
      bits += 8;
      continue;
    }
    for (std::uint8_t mask = 0x80; mask && !(diff & mask); mask >>= 1) ++bits;
    break;
  }
  return std::min(bits, limit);
}

struct Policy {
  Bytes prefix;
  unsigned length;
  int precedence;
  int label;
};

// The default policy table, longest prefixes first so the first match wins.
const std::array<Policy, 9> kPolicies = {{
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},      // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 35, 4},             // ::ffff:0:0/96
    {{}, 96, 1, 3},                                                       // ::/96
    {{0x20, 0x01, 0, 0}, 32, 5, 5},                                       // 2001::/32 (Teredo)
    {{0x20, 0x02}, 16, 30, 2},                                            // 2002::/16 (6to4)
    {{0x3f, 0xfe}, 16, 1, 12},                                            // 3ffe::/16 (6bone)
    {{0xfe, 0xc0}, 10, 1, 11},                                            // fec0::/10 (site-local)
    {{0xfc}, 7, 3, 13},                                                   // fc00::/7 (ULA)
    {{}, 0, 40, 1},                                                       // ::/0
}};

const Policy& policyOf(const Bytes& a) {
  for (const Policy& p : kPolicies)
    if (commonPrefixLength(a, p.prefix, p.length) >= p.length) return p;
  return kPolicies.back();
}

constexpr int kScopeLinkLocal = 2;
constexpr int kScopeSiteLocal = 5;
constexpr int kScopeGlobal = 14;

int scopeOf(const Bytes& a) {
  if (a[0] == 0xff) return a[1] & 0x0f;  // multicast carries its scope
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (mapped) {
    if (a[12] == 127 || (a[12] == 169 && a[13] == 254)) return kScopeLinkLocal;
    return kScopeGlobal;
  }
  const Bytes loopback = kPolicies[0].prefix;
  if (a == loopback) return kScopeLinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return kScopeLinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return kScopeSiteLocal;
  return kScopeGlobal;
}

struct Candidate {
  Bytes destination;
  std::optional<Bytes> source;
  bool v4;
};

// Negative when `a` goes first, positive when `b` does, zero when they tie.
int compare(const Candidate& a, const Candidate& b) {
  // Rule 1: avoid unusable destinations. When neither is usable nothing
  // tells them apart, and they keep their order of arrival.
  if (a.source.has_value() != b.source.has_value()) return a.source ? -1 : 1;
  if (!a.source) return 0;
  const int scopeA = scopeOf(a.destination), scopeB = scopeOf(b.destination);
  const Policy& policyA = policyOf(a.destination);
  const Policy& policyB = policyOf(b.destination);
  if (a.source && b.source) {
    // Rule 2: prefer matching scope.
    const bool matchA = scopeA == scopeOf(*a.source), matchB = scopeB == scopeOf(*b.source);
    if (matchA != matchB) return matchA ? -1 : 1;
    // Rules 3 and 4 (deprecated and home addresses) need facts we do not have.
    // Rule 5: prefer matching label.
    const bool labelA = policyA.label == policyOf(*a.source).label;
    const bool labelB = policyB.label == policyOf(*b.source).label;
    if (labelA != labelB) return labelA ? -1 : 1;
  }
  // Rule 6: prefer higher precedence.
  if (policyA.precedence != policyB.precedence) return policyA.precedence > policyB.precedence ? -1 : 1;
  // Rule 7 (native transport) needs interface facts we do not have.
  // Rule 8: prefer smaller scope.
  if (scopeA != scopeB) return scopeA < scopeB ? -1 : 1;
  // Rule 9: longest matching prefix, for IPv6 only: applied to IPv4 it
  // would undo the round robin that DNS servers do across IPv4 addresses.
  if (a.source && b.source && !a.v4 && !b.v4) {
    const unsigned prefixA = commonPrefixLength(a.destination, *a.source, 64);
    const unsigned prefixB = commonPrefixLength(b.destination, *b.source, 64);
    if (prefixA != prefixB) return prefixA > prefixB ? -1 : 1;
  }
  // Rule 10: otherwise leave the order unchanged.
  return 0;
}

bool isV4(const IpAddress& ip) { return ipv4Form(ip).has_value(); }

}  // namespace

std::vector<IpAddress> orderDestinations(std::span<const IpAddress> destinations,
                                         std::span<const std::optional<IpAddress>> sources) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    const std::optional<IpAddress> source = i < sources.size() ? sources[i] : std::nullopt;
    candidates.push_back({asV6(destinations[i]), source ? std::optional<Bytes>(asV6(*source)) : std::nullopt,
                          isV4(destinations[i])});
  }
  std::vector<std::size_t> order(destinations.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return compare(candidates[x], candidates[y]) < 0; });
  std::vector<IpAddress> out;
  for (const std::size_t i : order) out.push_back(destinations[i]);
  return out;
}

std::optional<IpAddress> sourceAddressFor(const IpAddress& destination) {
  // An IPv4-mapped destination is reached as the IPv4 address it is: where
  // IPv6 sockets are IPv6-only (Windows), one cannot reach it at all.
  IpAddress reached = destination;
  if (const auto v4 = ipv4Form(destination)) reached = IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  const auto local = platform::udpLocalAddressFor({reached, 53});
  return local ? std::optional<IpAddress>(local->ip) : std::nullopt;
}

std::vector<IpAddress> orderDestinationsForThisMachine(std::span<const IpAddress> destinations) {
  std::vector<std::optional<IpAddress>> sources;
  for (const IpAddress& destination : destinations) sources.push_back(sourceAddressFor(destination));
  return orderDestinations(destinations, sources);
}

}  // namespace netcheck::dns

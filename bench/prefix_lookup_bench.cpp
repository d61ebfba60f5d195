// The carrier prefix lookup at the size of real per-carrier lists: PREFIXES
// random IPv4 prefixes (/8 to /24) and a quarter as many IPv6 ones, spread
// over the four carriers, then LOOKUPS random addresses. Prints the time to
// read the lists and the time per lookup, against a plain scan over every
// prefix for the first 10,000 addresses (the answers must agree).
//   prefix_lookup_bench [PREFIXES] [LOOKUPS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carrier_prefixes.h"

using namespace netcheck;

namespace {

IpAddress randomAddress(std::mt19937& random, bool v6) {
  IpAddress ip = v6 ? IpAddress::v6({0x24, 0x0e}) : IpAddress::v4(0, 0, 0, 0);
  for (unsigned b = v6 ? 2 : 0; b < ip.length; ++b) ip.bytes[b] = static_cast<std::uint8_t>(random());
  return ip;
}

}  // namespace

int main(int argc, char** argv) {
  const int prefixCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int lookups = argc > 2 ? std::atoi(argv[2]) : 2000000;
  std::mt19937 random(20261215);
  std::string texts[4];
  std::vector<std::pair<IpNetwork, int>> all;
  std::set<std::pair<std::array<std::uint8_t, 16>, unsigned>> seen;
  for (int i = 0; i < prefixCount + prefixCount / 4; ++i) {
    const bool v6 = i >= prefixCount;
    IpAddress ip = randomAddress(random, v6);
    const unsigned length = v6 ? 24 + random() % 25 : 8 + random() % 17;
    for (unsigned b = length; b < ip.length * 8u; ++b) ip.bytes[b / 8] &= static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
    // The same prefix under two carriers would be refused: keep the first.
    if (!seen.insert({ip.bytes, length}).second) continue;
    const int carrier = static_cast<int>(random() % 4);
    texts[carrier] += formatIp(ip) + "/" + std::to_string(length) + "\n";
    all.emplace_back(IpNetwork{ip, length}, carrier);
  }

  using Clock = std::chrono::steady_clock;
  const auto loadStart = Clock::now();
  CarrierPrefixes prefixes;
  for (int c = 0; c < 4; ++c) {
    if (const auto error = prefixes.addList(static_cast<std::size_t>(c), texts[c], kCarrierLists[c].file)) {
      std::fprintf(stderr, "%s\n", error->message.c_str());
      return 1;
    }
  }
  const double loadMs = std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();

  std::vector<IpAddress> addresses;
  addresses.reserve(static_cast<std::size_t>(lookups));
  for (int i = 0; i < lookups; ++i) addresses.push_back(randomAddress(random, i % 4 == 0));

  const auto lookupStart = Clock::now();
  std::size_t known = 0;
  for (const IpAddress& ip : addresses) known += prefixes.label(ip) != kUnknownCarrier;
  const double lookupNs = std::chrono::duration<double, std::nano>(Clock::now() - lookupStart).count() / lookups;

  const int scanned = lookups < 10000 ? lookups : 10000;
  const auto scanStart = Clock::now();
  int disagreements = 0;
  for (int i = 0; i < scanned; ++i) {
    int best = -1;
    std::string_view label = kUnknownCarrier;
    for (const auto& [net, carrier] : all)
      if (contains(net, addresses[static_cast<std::size_t>(i)]) && static_cast<int>(net.prefixLength) > best) {
        best = static_cast<int>(net.prefixLength);
        label = kCarrierLists[static_cast<std::size_t>(carrier)].label;
      }
    if (label != prefixes.label(addresses[static_cast<std::size_t>(i)])) ++disagreements;
  }
  const double scanNs = std::chrono::duration<double, std::nano>(Clock::now() - scanStart).count() / scanned;

  std::printf("prefixes %zu (read in %.1f ms)\n", prefixes.prefixCount(), loadMs);
  std::printf("trie lookup   %.0f ns per address (%d addresses, %zu labelled)\n", lookupNs, lookups, known);
  std::printf("linear scan   %.0f ns per address (%d addresses, %d disagreements)\n", scanNs, scanned, disagreements);
  return 0;
}

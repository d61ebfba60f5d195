/*
 * Loads the carriers' prefix lists into two binary tries, one per address family, and finds the
 * label of the longest prefix holding an address. loadCarrierPrefixes passes each file to addList,
 * which parses it line by line and marks the node that a prefix's bits lead to. label later
 * follows the bits of an address through the same trie, so both must number bits alike, which the
 * bit helper ensures. The first error ends the load, and its caller then gets the message instead
 * of a partly filled set.
 */
#include "carrier_prefixes.h"

#include <fstream>
#include <sstream>

namespace netcheck {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The line as it goes into an error message: control bytes shown as "?", and
// not longer than a screen line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < 80; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out += c < 0x20 || c == 0x7F ? '?' : s[i];
  }
  if (s.size() > 80) out += "...";
  return out + "\"";
}

// Bit 0 is the highest bit of the first byte, so counting upwards follows a prefix from its most
// significant end.
bool bit(const IpAddress& ip, unsigned i) { return (ip.bytes[i / 8] >> (7 - i % 8)) & 1; }

IpAddress networkOf(const IpNetwork& net) {
  IpAddress base = net.base;
  for (unsigned i = net.prefixLength; i < base.length * 8u; ++i)
    base.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return base;
}

std::string formatNetwork(const IpNetwork& net) {
  // formatIp writes IPv4-mapped addresses as dotted quads; an IPv6 network
  // keeps its family in messages.
  std::string text = formatIp(net.base);
  if (net.base.isV6() && ipv4Form(net.base)) text = "::ffff:" + text;
  return text + "/" + std::to_string(net.prefixLength);
}

}  // namespace

std::variant<std::monostate, IpNetwork, std::string> parsePrefixLine(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  line = trim(line);
  if (!line.empty() && line.back() == ';') line = trim(line.substr(0, line.size() - 1));
  if (line.empty()) return std::monostate{};

  std::optional<IpNetwork> net;
  if (line.find('/') != std::string_view::npos) {
    net = parseCidr(line);
  } else if (const auto ip = parseIp(line)) {
    net = IpNetwork{*ip, ip->length * 8u};
  }
  if (!net) return "not an IP prefix: " + quoted(line);
  if (networkOf(*net) != net->base)
    return "host bits set in " + quoted(line) + " (the network is " + formatNetwork(IpNetwork{networkOf(*net), net->prefixLength}) + ")";
  // ::ffff:a.b.c.d/N holds exactly the IPv4 addresses of a.b.c.d/(N-96), and
  // IPv4-mapped addresses are looked up as IPv4.
  if (net->base.isV6() && net->prefixLength >= 96 && ipv4Form(net->base)) {
    const auto v4 = *ipv4Form(net->base);
    return IpNetwork{IpAddress::v4(v4[0], v4[1], v4[2], v4[3]), net->prefixLength - 96};
  }
  return *net;
}

// carrier must be a valid index into kCarrierLists, since label and the duplicate error index with
// it. On an error, the prefixes of the lines before it stay in the trie.
std::optional<PrefixListError> CarrierPrefixes::addList(std::size_t carrier, std::string_view text,
                                                        std::string_view fileName) {
  std::uint32_t lineNumber = 0;
  while (!text.empty() || lineNumber == 0) {
    ++lineNumber;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A byte order mark from a Windows editor is no part of the first line.
    if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const auto parsed = parsePrefixLine(line);
    if (const auto* problem = std::get_if<std::string>(&parsed))
      return PrefixListError{std::string(fileName) + ":" + std::to_string(lineNumber) + ": " + *problem};
    const auto* net = std::get_if<IpNetwork>(&parsed);
    if (!net) continue;

    Trie& trie = trieFor(*net);
    // A prefix of length 0 takes no step and marks the root itself.
    std::uint32_t at = 0;
    for (unsigned i = 0; i < net->prefixLength; ++i) {
      const int b = bit(net->base, i);
      if (trie.nodes[at].child[b] == 0) {
        // The size before the append is the index of the new node. Nodes are reached by index
        // throughout the walk, because emplace_back may move the vector and leave a held reference
        // dangling.
        trie.nodes[at].child[b] = static_cast<std::uint32_t>(trie.nodes.size());
        trie.nodes.emplace_back();
      }
      at = trie.nodes[at].child[b];
    }
    Node& node = trie.nodes[at];
    if (node.carrier >= 0 && static_cast<std::size_t>(node.carrier) != carrier)
      return PrefixListError{std::string(fileName) + ":" + std::to_string(lineNumber) + ": " + formatNetwork(*net) +
                             " is also in " + std::string(kCarrierLists[node.carrier].file) + " line " +
                             std::to_string(node.line)};
    // A prefix repeated under the same carrier is accepted but counted once, and the node keeps
    // the line of its first appearance.
    if (node.carrier < 0) {
      node.carrier = static_cast<std::int8_t>(carrier);
      node.line = lineNumber;
      ++prefixCount_;
    }
  }
  return std::nullopt;
}

std::string_view CarrierPrefixes::label(const IpAddress& ip) const {
  IpAddress key = ip;
  if (const auto v4 = ipv4Form(ip)) key = IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  const Trie& trie = key.isV6() ? v6_ : v4_;
  int found = trie.nodes[0].carrier;
  std::uint32_t at = 0;
  for (unsigned i = 0; i < key.length * 8u; ++i) {
    at = trie.nodes[at].child[bit(key, i)];
    if (at == 0) break;
    if (trie.nodes[at].carrier >= 0) found = trie.nodes[at].carrier;
  }
  return found >= 0 ? kCarrierLists[found].label : kUnknownCarrier;
}

std::string_view CarrierPrefixes::label(std::string_view addressText) const {
  const auto ip = parseIp(addressText);
  return ip ? label(*ip) : kUnknownCarrier;
}

std::variant<CarrierPrefixes, PrefixListError> loadCarrierPrefixes(const std::filesystem::path& dir) {
  CarrierPrefixes prefixes;
  for (std::size_t i = 0; i < kCarrierLists.size(); ++i) {
    const std::filesystem::path path = dir / kCarrierLists[i].file;
    std::error_code ec;
    // With an error_code this call reports failure without throwing, so a path that cannot be
    // examined gives the same message as a missing one.
    if (!std::filesystem::is_regular_file(path, ec)) return PrefixListError{path.string() + ": no such file"};
    std::ifstream in(path, std::ios::binary);
    if (!in) return PrefixListError{path.string() + ": cannot be read"};
    std::ostringstream text;
    text << in.rdbuf();
    // Only the input stream is tested: inserting an empty file sets the fail bit on text, and that
    // must not count as an error.
    if (in.bad()) return PrefixListError{path.string() + ": cannot be read"};
    if (auto error = prefixes.addList(i, text.str(), path.string())) return *error;
  }
  return prefixes;
}

}  // namespace netcheck

#pragma once
// The carrier of an address, from the per-carrier prefix lists that the
// probe domain's DNS views are generated from (scripts/carrier-views.py
// reads the same files by the same rules).
//
// A list is one prefix per line ("10.0.0.0/8", "2001:db8::/32", or a bare
// address for a single host); blank lines and "#" comments are allowed, and
// one ";" at the end of a prefix is tolerated. An address takes the label of
// the longest prefix that holds it, "未知" when none does.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address.h"

namespace netcheck {

inline constexpr std::string_view kUnknownCarrier = "未知";

struct CarrierList {
  std::string_view file;
  std::string_view label;
};
inline constexpr std::array<CarrierList, 4> kCarrierLists = {{
    {"cmcc.txt", "移动"},
    {"ctcc.txt", "电信"},
    {"cucc.txt", "联通"},
    {"cernet.txt", "教育网"},
}};

// "FILE:LINE: what is wrong", or "FILE: what is wrong" for the file as a whole.
struct PrefixListError {
  std::string message;
};

// One line of a list: nothing (blank or comment), a network, or what is
// wrong with it. Host bits beyond the prefix length are an error: such a
// line is a typo more often than not, and the DNS servers refuse it too.
// IPv4-mapped IPv6 prefixes (::ffff:a.b.c.d/96 and longer) become IPv4 ones.
std::variant<std::monostate, IpNetwork, std::string> parsePrefixLine(std::string_view line);

class CarrierPrefixes {
 public:
  // Adds the lines of one list under kCarrierLists[carrier]. fileName goes
  // into the error. The same prefix under two carriers is an error, as no
  // longest match can settle it; the first problem found is returned.
  std::optional<PrefixListError> addList(std::size_t carrier, std::string_view text, std::string_view fileName);

  // The label of the longest prefix holding ip; IPv4-mapped addresses are
  // looked up by their IPv4 form.
  std::string_view label(const IpAddress& ip) const;
  // "未知" for a text that is not an address.
  std::string_view label(std::string_view addressText) const;

  std::size_t prefixCount() const { return prefixCount_; }

 private:
  // A binary trie per family: a lookup walks at most 32 or 128 nodes,
  // whatever the number of prefixes.
  struct Node {
    std::uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
    std::int8_t carrier = -1;
    std::uint32_t line = 0;  // where the prefix was, for the duplicate error
  };
  struct Trie {
    std::vector<Node> nodes{Node{}};
  };
  Trie& trieFor(const IpNetwork& net) { return net.base.isV6() ? v6_ : v4_; }

  Trie v4_;
  Trie v6_;
  std::size_t prefixCount_ = 0;
};

// Reads the four files of kCarrierLists from dir. A missing or unreadable
// file is an error as well: a mistyped folder must not quietly label every
// address 未知 (an empty file is the way to say "no prefixes").
std::variant<CarrierPrefixes, PrefixListError> loadCarrierPrefixes(const std::filesystem::path& dir);

}  // namespace netcheck

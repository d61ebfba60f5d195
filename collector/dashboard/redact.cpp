#include "dashboard/redact.h"

#include <algorithm>
#include <optional>

#include "address.h"

namespace collector {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char at(std::string_view text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

// The octet count of a MAC-shaped run starting at `start` with separator
// `sep`, and where it ends; 0 when no such run starts there.
std::size_t macRun(std::string_view text, std::size_t start, char sep, std::size_t& end) {
  std::size_t octets = 0;
  std::size_t i = start;
  for (;;) {
    if (!isHex(at(text, i)) || !isHex(at(text, i + 1)) || isAlnum(at(text, i + 2))) return octets >= 1 ? octets : 0;
    ++octets;
    end = i + 2;
    if (at(text, i + 2) != sep || !isHex(at(text, i + 3))) return octets;
    i += 3;
  }
}

// A "/n" right after an address, with n no more than the address's width.
std::optional<unsigned> prefixSuffix(std::string_view text, std::size_t pos, unsigned width, std::size_t& end) {
  if (at(text, pos) != '/' || !isDigit(at(text, pos + 1))) return std::nullopt;
  unsigned value = 0;
  std::size_t i = pos + 1;
  while (isDigit(at(text, i)) && i - pos <= 3) value = value * 10 + static_cast<unsigned>(text[i++] - '0');
  if (isDigit(at(text, i)) || value > width || (text[pos + 1] == '0' && i - pos > 2)) return std::nullopt;
  end = i;
  return value;
}

void keepLeadingBits(std::uint8_t* bytes, std::size_t size, unsigned bits) {
  for (std::size_t b = 0; b < size; ++b) {
    const unsigned first = static_cast<unsigned>(b) * 8;
    if (first >= bits) bytes[b] = 0;
    else if (bits - first < 8) bytes[b] &= static_cast<std::uint8_t>(0xFF << (8 - (bits - first)));
  }
}

std::string cutV4(std::array<std::uint8_t, 4> bytes, unsigned prefix) {
  keepLeadingBits(bytes.data(), bytes.size(), prefix);
  return netcheck::formatIp(netcheck::IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3])) + "/" +
         std::to_string(prefix);
}

// Ones then zeros, as a route table's masks are written.
bool isNetmask(const std::array<std::uint8_t, 4>& bytes) {
  const std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | bytes[3];
  return (~v & (~v + 1)) == 0;
}

// A dotted quad of 1-3 digit fields starting at `start`, not part of a longer
// dotted run ("1.2.3.4.5" is a version, not an address).
std::optional<std::array<std::uint8_t, 4>> dottedQuad(std::string_view text, std::size_t start, std::size_t& end) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t i = start;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (at(text, i) != '.') return std::nullopt;
      ++i;
    }
    unsigned value = 0;
    const std::size_t first = i;
    while (isDigit(at(text, i)) && i - first < 3) value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == first || isDigit(at(text, i)) || value > 255) return std::nullopt;
    bytes[field] = static_cast<std::uint8_t>(value);
  }
  if (at(text, i) == '.' && isDigit(at(text, i + 1))) return std::nullopt;
  end = i;
  return bytes;
}

// An IPv6 address starting at `start` (a run of hex digits, colons and dots
// with two colons at least), with sentence punctuation after it let go.
std::optional<netcheck::IpAddress> colonAddress(std::string_view text, std::size_t start, std::size_t& end) {
  std::size_t i = start;
  while (isHex(at(text, i)) || at(text, i) == ':' || at(text, i) == '.') ++i;
  if (isAlnum(at(text, i)) || at(text, i) == '_') return std::nullopt;
  std::string_view run = text.substr(start, i - start);
  if (std::count(run.begin(), run.end(), ':') < 2) return std::nullopt;
  while (!run.empty() && run.back() == '.') run.remove_suffix(1);
  if (run.ends_with(':') && !run.ends_with("::")) run.remove_suffix(1);
  const auto ip = netcheck::parseIp(run);
  if (!ip || !ip->isV6()) return std::nullopt;
  end = start + run.size();
  return ip;
}

}  // namespace

std::string maskMacAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char sep = at(text, i + 2);
    const char before = i > 0 ? text[i - 1] : '\0';
    std::size_t end = 0;
    // A colon run glued to more colons is part of an IPv6 address, which is
    // cut below rather than masked here.
    if ((sep == '-' || sep == ':' || sep == ' ') && !isAlnum(before) && !(sep == ':' && before == ':') &&
        macRun(text, i, sep, end) >= 6 && !(sep == ':' && at(text, end) == ':')) {
      for (std::size_t k = i; k < end; ++k) out += text[k] == sep ? sep : 'x';
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string cutAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char before = i > 0 ? text[i - 1] : '\0';
    std::size_t end = 0;
    if ((isHex(c) || c == ':') && !isAlnum(before) && before != '_' && before != ':' && before != '.') {
      if (const auto ip = colonAddress(text, i, end)) {
        if (const auto v4 = netcheck::ipv4Form(*ip)) {
          out += cutV4(*v4, 24);
        } else {
          std::size_t suffixEnd = 0;
          const auto given = prefixSuffix(text, end, 128, suffixEnd);
          const unsigned prefix = given ? std::min(*given, 48u) : 48u;
          if (given) end = suffixEnd;
          auto bytes = ip->bytes;
          keepLeadingBits(bytes.data(), bytes.size(), prefix);
          out += netcheck::formatIp(netcheck::IpAddress::v6(bytes)) + "/" + std::to_string(prefix);
        }
        i = end;
        continue;
      }
    }
    if (isDigit(c) && !isDigit(before) && before != '.') {
      if (const auto quad = dottedQuad(text, i, end)) {
        std::size_t suffixEnd = 0;
        const auto given = prefixSuffix(text, end, 32, suffixEnd);
        // A netmask (255.255.255.0, and 0.0.0.0 for the default route) names
        // nobody: cut, it would read as an address and break the table.
        if (!given && isNetmask(*quad)) {
          out.append(text.substr(i, end - i));
          i = end;
          continue;
        }
        if (given) end = suffixEnd;
        out += cutV4(*quad, given ? std::min(*given, 24u) : 24u);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string redactText(std::string_view text) {
  // MACs first: "aa:bb:cc:dd:ee:ff" must not be read as the start of an
  // IPv6 address, and the masked form holds no digits to cut.
  return cutAddresses(maskMacAddresses(text));
}

}  // namespace collector

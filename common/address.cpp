/*
 * Turns address text into bytes in network order, writes it back, and tests whether an address
 * lies in a network. parseIp picks one of two strict grammars and passes the resulting bytes to
 * the v4 or v6 factory; parseCidr adds a prefix length on top of it. ipv4Form is the common step
 * through which formatIp and contains treat an IPv4-mapped address as IPv4. Nothing here keeps
 * state, and text that does not parse comes back as nullopt.
 */
#include "address.h"

#include <cstdio>

#include "text.h"

namespace netcheck {

// Bytes 4 to 15 keep their zero initialisers. The defaulted operator== compares the whole array,
// so stray values there would make equal IPv4 addresses differ.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  ip.length = 4;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.bytes = bytes;
  ip.length = 16;
  return ip;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::array<std::uint8_t, 4>> parseDottedQuad(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    // At most three digits are taken, so value stays below 1000 and cannot overflow. A fourth
    // digit is left in place and fails the check for '.' or for the end of the text.
    unsigned value = 0;
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 3) value = value * 10 + (s[pos++] - '0');
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && s[start] == '0') return std::nullopt;
    out[field] = static_cast<std::uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Writes the groups from the left as they come and notes where "::" stood; the bytes after it move
// to the end once their number is known.
std::optional<std::array<std::uint8_t, 16>> parseColonHex(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int filled = 0;      // bytes written so far
  int ellipsis = -1;   // byte offset where "::" stands
  std::size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return out;  // "::"
  }
  while (filled < 16) {
    // A dotted tail may fill the last four bytes.
    const std::size_t groupEnd = s.find_first_of(":", pos);
    const std::string_view rest = s.substr(pos, groupEnd == std::string_view::npos ? std::string_view::npos : groupEnd - pos);
    if (rest.find('.') != std::string_view::npos) {
      // The tail needs four free bytes and must be the last thing in the text, so a colon after it
      // is an error.
      if (filled > 12 || groupEnd != std::string_view::npos) return std::nullopt;
      const auto quad = parseDottedQuad(rest);
      if (!quad) return std::nullopt;
      for (int i = 0; i < 4; ++i) out[filled++] = (*quad)[i];
      pos = s.size();
      break;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Reading up to five digits lets an overlong group be noticed: "12345" ends with digits at 5
    // and is refused below, while value still fits easily.
    while (pos < s.size() && digits < 5) {
      const int h = hexDigit(s[pos]);
      if (h < 0) break;
      value = value * 16 + h;
      ++pos, ++digits;
    }
    if (digits == 0 || digits > 4) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xFF);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      // With two "::" there would be no telling how many zero groups each one stands for.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return std::nullopt;  // a lone trailing ':'
    }
  }
  // Catches text left over after sixteen bytes are filled, such as a ninth group.
  if (pos != s.size()) return std::nullopt;
  if (ellipsis >= 0) {
    if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
    const int shift = 16 - filled;
    // For "2001:db8::1", filled is 6, ellipsis 4 and shift 10: bytes 4 and 5 move to 14 and 15,
    // then 4 to 13 are zeroed. The copy runs downwards because a long tail overlaps its
    // destination, and going upwards would overwrite bytes not yet read.
    for (int i = filled - 1; i >= ellipsis; --i) out[i + shift] = out[i];
    for (int i = ellipsis; i < ellipsis + shift; ++i) out[i] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

bool isV4Mapped(const IpAddress& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

}  // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto quad = parseDottedQuad(text);
    if (!quad) return std::nullopt;
    return IpAddress::v4((*quad)[0], (*quad)[1], (*quad)[2], (*quad)[3]);
  }
  const auto bytes = parseColonHex(text);
  if (!bytes) return std::nullopt;
  return IpAddress::v6(*bytes);
}

std::optional<std::array<std::uint8_t, 4>> ipv4Form(const IpAddress& ip) {
  if (!ip.isV6()) return std::array<std::uint8_t, 4>{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
  if (!isV4Mapped(ip)) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]};
}

std::string formatIp(const IpAddress& ip) {
  if (const auto v4 = ipv4Form(ip)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (ip.bytes[2 * i] << 8) | ip.bytes[2 * i + 1];
  // RFC 5952: compress the longest run of two or more zero groups, the first
  // one when runs tie.
  int bestStart = -1, bestLen = 1;
  // bestLen starts at 1 and the comparison is strict, so a single zero group is never chosen and
  // the first of equal runs wins.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i makes the last step: a run of five from group 2 sets i to 6, and the
      // next turn starts at 7.
      i += bestLen - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further separator is written.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<IpNetwork> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto ip = parseIp(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : bits) {
    if (!isDigit(c)) return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  if (prefix > ip->length * 8u) return std::nullopt;
  return IpNetwork{*ip, prefix};
}

bool contains(const IpNetwork& net, const IpAddress& ip) {
  const std::uint8_t* a = nullptr;
  const std::uint8_t* b = nullptr;
  std::array<std::uint8_t, 4> ipV4{};
  if (!net.base.isV6()) {
    const auto v4 = ipv4Form(ip);
    if (!v4) return false;
    ipV4 = *v4;
    a = net.base.bytes.data(), b = ipV4.data();
  } else {
    // A mapped address still has sixteen bytes here, so it can match an IPv6 network as well as an
    // IPv4 one.
    if (!ip.isV6()) return false;
    a = net.base.bytes.data(), b = ip.bytes.data();
  }
  // A prefix length of 0 skips the loop and matches the whole family. The length must not exceed
  // the bits of base, or the index would run past the address; parseCidr ensures this.
  unsigned bits = net.prefixLength;
  for (int i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string formatSocketAddress(const SocketAddress& addr) {
  const std::string host = formatIp(addr.ip);
  const std::string port = std::to_string(addr.port);
  // The colon test looks at the written form, so a mapped address, printed as a dotted quad, gets
  // no brackets.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace netcheck

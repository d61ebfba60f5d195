#pragma once
// IP addresses as the whole program reads and writes them.
//
// Reading is strict: a dotted quad of four decimal fields 0-255 without
// leading zeros, or RFC 4291 colon-hexadecimal with at most one "::" and an
// optional dotted-quad tail; no zone, no prefix length, no blanks.
// Writing: a dotted quad for IPv4 and IPv4-mapped addresses, RFC 5952
// canonical text for every other IPv6 address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

struct IpAddress {
  // Four bytes for IPv4 (bytes[0..3]), sixteen for IPv6.
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t length = 4;

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  bool isV6() const { return length == 16; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

std::optional<IpAddress> parseIp(std::string_view text);

// The IPv4 form: a 4-byte address itself, or the last four bytes of an
// IPv4-mapped address (::ffff:a.b.c.d). Other addresses have none.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const IpAddress& ip);

std::string formatIp(const IpAddress& ip);

// A network such as 198.18.0.0/15 or 2001:db8::/32.
struct IpNetwork {
  IpAddress base;
  unsigned prefixLength = 0;
};
std::optional<IpNetwork> parseCidr(std::string_view text);
// IPv4 addresses (and IPv4-mapped ones, through their IPv4 form) match IPv4
// networks; other IPv6 addresses match IPv6 networks only.
bool contains(const IpNetwork& net, const IpAddress& ip);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
};
// "a.b.c.d:port" or "[v6]:port".
std::string formatSocketAddress(const SocketAddress& addr);

}  // namespace netcheck

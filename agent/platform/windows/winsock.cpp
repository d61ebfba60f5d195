/*
 * Starts Winsock and translates between SocketAddress and the system's sockaddr structures.
 * ensureWinsock has to succeed before any socket call. The two converters mirror each other: they
 * swap the port's byte order but copy address bytes as they are, already in network order.
 */
#include "platform/windows/winsock.h"

#include <mswsock.h>

#include <cstring>

namespace netcheck::platform {

bool ensureWinsock() {
  // Initialised once even when threads race here; a failure is remembered too and not tried again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

bool ignoreConnectionResets(SOCKET s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  return ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

int toSockaddr(const SocketAddress& addr, sockaddr_storage& out) {
  // Zeroing also clears the IPv6 flow label and scope ID, which are not set below.
  std::memset(&out, 0, sizeof out);
  if (!addr.ip.isV6()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    std::memcpy(&sin->sin_addr, addr.ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  std::memcpy(&sin6->sin6_addr, addr.ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, int len) {
  // The length is checked before the address fields are read, so a short structure yields nothing.
  if (sa->sa_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    SocketAddress out;
    std::memcpy(out.ip.bytes.data(), &sin->sin_addr, 4);
    out.ip.length = 4;
    out.port = ntohs(sin->sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    SocketAddress out;
    std::memcpy(out.ip.bytes.data(), &sin6->sin6_addr, 16);
    out.ip.length = 16;
    out.port = ntohs(sin6->sin6_port);
    return out;
  }
  return std::nullopt;
}

}  // namespace netcheck::platform

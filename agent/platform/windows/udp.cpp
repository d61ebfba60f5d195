/*
 * Finds which local address the system would send from to reach a destination: connecting a
 * datagram socket sends nothing but makes the system pick a route, and getsockname then reads the
 * address it chose.
 */
#include "platform/udp.h"

#include "platform/windows/winsock.h"

namespace netcheck::platform {

std::optional<SocketAddress> udpLocalAddressFor(const SocketAddress& destination) {
  if (!ensureWinsock()) return std::nullopt;
  sockaddr_storage peer;
  const int peerLen = toSockaddr(destination, peer);
  SOCKET s = ::socket(peer.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  // Stays empty when connect finds no route or the address cannot be read.
  std::optional<SocketAddress> result;
  if (::connect(s, reinterpret_cast<sockaddr*>(&peer), peerLen) == 0) {
    sockaddr_storage local;
    int localLen = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
      result = fromSockaddr(reinterpret_cast<sockaddr*>(&local), localLen);
  }
  ::closesocket(s);
  return result;
}

}  // namespace netcheck::platform

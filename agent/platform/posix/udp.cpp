#include "platform/udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/sockaddr.h"

namespace netcheck::platform {

std::optional<SocketAddress> udpLocalAddressFor(const SocketAddress& destination) {
  sockaddr_storage peer;
  const socklen_t peerLen = toSockaddr(destination, peer);
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<SocketAddress> result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLen) == 0) {
    sockaddr_storage local;
    socklen_t localLen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
      result = fromSockaddr(reinterpret_cast<sockaddr*>(&local), localLen);
  }
  ::close(fd);
  return result;
}

}  // namespace netcheck::platform

#pragma once
// Conversions between our addresses and the BSD socket structures.
#include <sys/socket.h>

#include <optional>

#include "address.h"

namespace netcheck::platform {

socklen_t toSockaddr(const SocketAddress& addr, sockaddr_storage& out);
std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, socklen_t len);

}  // namespace netcheck::platform

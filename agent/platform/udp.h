#pragma once
// UDP socket facts that need no traffic: connecting a datagram socket only
// fixes its peer, and the system then picks the local address by its routes.
#include <optional>

#include "address.h"

namespace netcheck::platform {

// The local address and port that the system chose for a datagram socket
// connected to `destination`, or nothing when no route leads there.
std::optional<SocketAddress> udpLocalAddressFor(const SocketAddress& destination);

}  // namespace netcheck::platform

#pragma once
// Destination address selection (RFC 6724, section 6): which of a name's
// addresses to try first, given the source address this machine would use
// for each.
#include <optional>
#include <span>
#include <vector>

#include "address.h"

namespace netcheck::dns {

// Sorts `destinations` by preference, stably. `sources[i]` is the source
// address for destinations[i], or nothing when no route leads there.
std::vector<IpAddress> orderDestinations(std::span<const IpAddress> destinations,
                                         std::span<const std::optional<IpAddress>> sources);

// The source address this machine would use for `destination`, learnt by
// connecting a UDP socket to it (which sends nothing); nothing when no route
// leads there.
std::optional<IpAddress> sourceAddressFor(const IpAddress& destination);

// The same with this machine's source addresses, learnt by connecting a UDP
// socket to each destination (which sends nothing).
std::vector<IpAddress> orderDestinationsForThisMachine(std::span<const IpAddress> destinations);

}  // namespace netcheck::dns

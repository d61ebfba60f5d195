#pragma once
// Who sent a request. Behind a reverse proxy the peer is the proxy, and the
// client is named in X-Forwarded-For; that header is believed only when the
// peer (and each hop we step over) lies in a range the operator trusts, since
// anyone else can write whatever they like into it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace collector {

using netcheck::IpNetwork;

// "10.0.0.0/8", "::1", "2001:db8::/32", "127.0.0.1" (a single address is a
// network of its own). Nothing on failure.
std::optional<IpNetwork> parseNetwork(std::string_view text);

// The canonical text of an address (dotted quad for IPv4 and IPv4-mapped), or
// nothing when the text is no address.
std::optional<std::string> canonicalAddress(std::string_view text);

bool contains(const std::vector<IpNetwork>& ranges, std::string_view address);

// The client's address: the peer itself, unless the peer is trusted; then
// X-Forwarded-For is read from its right end, stepping over trusted hops, and
// the first untrusted (or the leftmost) entry is the client. A malformed
// entry stops the walk at the last address we could vouch for.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<IpNetwork>& trusted);

}  // namespace collector

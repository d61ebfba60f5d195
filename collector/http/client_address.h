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

// The group a client counts in for the limits per client: an IPv4 address
// (or IPv4-mapped one) on its own, an IPv6 address by its first v6Prefix
// bits ("2001:db8:1:2::/64"), since one home router hands out a whole /64
// and each of its addresses costs an attacker nothing. Text that is no
// address is its own group.
std::string clientGroup(std::string_view address, unsigned v6Prefix);

// The client's address: the peer itself, unless the peer is trusted; then
// X-Forwarded-For is read from its right end, stepping over trusted hops, and
// the first untrusted (or the leftmost) entry is the client. A malformed
// entry stops the walk at the last address we could vouch for.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<IpNetwork>& trusted);

// The same, with every X-Forwarded-For line of a request in the order
// received: together they are one list, and a proxy appends to its end, so a
// line the client wrote ahead of the proxy's is no more believed than an
// entry it wrote.
std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedForLines,
                          const std::vector<IpNetwork>& trusted);

}  // namespace collector

#pragma once
// Redaction of free text for exports that leave the network team: the
// adapter summary, the route table, failure texts and the like carry
// addresses and hardware addresses wherever the agent or the system wrote
// them, so these work on any text rather than on known positions.
#include <string>
#include <string_view>

namespace collector {

// `text` with every MAC address replaced by "xx" octets in the same shape:
// six or more octets of two hex digits joined by one kind of separator
// ("aa-bb-cc-dd-ee-ff", "aa:bb:…", "aa bb …"). Longer runs (the eight-octet
// identifiers of tunnel adapters in an interface list) go too. The shape
// stays, so columns of a table still line up.
std::string maskMacAddresses(std::string_view text);

// `text` with every IPv4 address cut to its /24 ("10.31.3.0/24") and every
// IPv6 address to its /48 ("2001:db8:1::/48"; IPv4-mapped ones as IPv4),
// wherever they stand: "10.31.3.20:53011->…" keeps its port. An address
// that already carries a shorter prefix ("10.0.0.0/8") keeps it, cut to it.
// Everything else, bytes that are not UTF-8 included, is left as it was.
std::string cutAddresses(std::string_view text);

// Both of the above: what a redacted export writes for a member.
std::string redactText(std::string_view text);

}  // namespace collector

#pragma once
// The system's name files as the stub resolver reads them: the hosts file
// and resolv.conf, both decoded from their text, and the server list.
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace netcheck::dns {

// The addresses that a hosts file gives `name`, in file order. Names match
// without regard to ASCII case or a trailing dot; "#" starts a comment.
// Lines whose address is not a plain IP address are passed over.
std::vector<IpAddress> hostsAddresses(std::string_view hostsText, std::string_view name);

// The addresses on the "nameserver" lines of a resolv.conf, in order.
std::vector<IpAddress> parseResolvConf(std::string_view text);

// Server list entries: "a.b.c.d:53" or "[v6]:53" for each server, or the
// local defaults "127.0.0.1:53" and "[::1]:53" when there is none.
std::vector<std::string> serverList(const std::vector<IpAddress>& servers);

}  // namespace netcheck::dns

#pragma once
#include <string>

namespace netcheck {

// The local IPv4 address that routing picks for 8.8.8.8, found by connecting
// a UDP socket (nothing is sent); empty when there is no route.
std::string getOutboundIP();

}  // namespace netcheck

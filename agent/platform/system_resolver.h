#pragma once
// The operating system's own name resolver (getaddrinfo / GetAddrInfoW).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace netcheck::platform {

struct SystemLookup {
  std::vector<IpAddress> addresses;  // each once, in the system's order
  std::optional<std::string> error;  // "lookup NAME: no such host" and the like
};

// All addresses of `name`, IPv4 and IPv6 alike. A temporary failure is tried
// once more at once, unless the first call took 5 seconds or longer.
SystemLookup systemLookup(std::string_view name);

}  // namespace netcheck::platform

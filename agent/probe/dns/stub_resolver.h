#pragma once
// Our stub resolver: the hosts file first, then an A and an AAAA question
// sent side by side to the servers of the server list, two passes, each
// exchange over a UDP socket that the caller's dial function opens.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address.h"
#include "platform/datagram.h"

namespace netcheck::dns {

// Opens the socket for one exchange with the server list entry `entry`
// (which the dial function may ignore), set up before `deadline`; the error
// text otherwise.
using DialFunction = std::function<std::variant<platform::DatagramSocket, std::string>(
    std::string_view entry, platform::Deadline deadline)>;

struct StubSettings {
  std::vector<std::string> servers;          // entries such as "192.0.2.53:53"
  std::optional<std::string> hostsFile;  // its path in UTF-8; none: no hosts file at all
  std::chrono::milliseconds exchangeLimit{5000};
  int passes = 2;
};

struct LookupResult {
  std::vector<IpAddress> addresses;  // never empty without an error
  std::optional<std::string> error;  // "lookup NAME on ENTRY: REASON" and the like
};

LookupResult lookupAddresses(std::string_view name, const StubSettings& settings, const DialFunction& dial);

}  // namespace netcheck::dns

#pragma once
// Winsock start-up (once per process) and address conversions.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <optional>

#include "address.h"

namespace netcheck::platform {

// Calls WSAStartup the first time; later calls are free.
bool ensureWinsock();

// Turns off Windows' reporting of an ICMP port-unreachable as a failed
// receive (WSAECONNRESET) on a UDP socket: a closed port then looks like no
// answer, as it does elsewhere. False when the system refused.
bool ignoreConnectionResets(SOCKET s);

int toSockaddr(const SocketAddress& addr, sockaddr_storage& out);
std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, int len);

}  // namespace netcheck::platform

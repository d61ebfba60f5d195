// Windows side of the exchange tests. The test CA is already in the Wine
// prefix's Root store: tests/helpers/add_test_ca.cpp put it there before the
// suite started (tests/e2e/windows_https.sh).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "platform/windows/winsock.h"
#include "support/https_peers.h"

namespace netcheck::testing_support {

void trustTestCa(const std::string&) {}

SilentServer::SilentServer() {
  platform::ensureWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socket_ = static_cast<long long>(s);
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (socket_ >= 0) ::closesocket(static_cast<SOCKET>(socket_));
}

}  // namespace netcheck::testing_support

// Windows reports an ICMP port-unreachable for an earlier datagram as a
// failed receive (WSAECONNRESET). The probe's sockets turn that off, so a DNS
// server whose port is closed reads as silence and the exchange ends in a
// time-out. Wine never delivers the reset (and takes the option without
// looking at it), so on Wine these show only that the option is asked for
// correctly; on Windows the second one shows its effect.
#include <gtest/gtest.h>

#include <array>

#include "platform/datagram.h"
#include "platform/windows/winsock.h"

namespace netcheck::platform {
namespace {

TEST(UdpConnectionResets, TheSystemTakesTheOptionOnUdpSocketsOfBothFamilies) {
  ASSERT_TRUE(ensureWinsock());
  for (const int family : {AF_INET, AF_INET6}) {
    const SOCKET udp = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(udp, INVALID_SOCKET);
    EXPECT_TRUE(ignoreConnectionResets(udp)) << "family " << family << ", error " << WSAGetLastError();
    ::closesocket(udp);
  }
}

TEST(UdpConnectionResets, AClosedPortReadsAsSilence) {
  // A port that was just free: bind, learn it, close.
  SocketAddress closed;
  {
    auto bound = DatagramSocket::bind({parseIp("127.0.0.1").value(), 0});
    ASSERT_TRUE(std::holds_alternative<DatagramSocket>(bound)) << std::get<std::string>(bound);
    closed = std::get<DatagramSocket>(bound).local();
  }
  auto dialled = DatagramSocket::connect(closed);
  ASSERT_TRUE(std::holds_alternative<DatagramSocket>(dialled)) << std::get<std::string>(dialled);
  auto& socket = std::get<DatagramSocket>(dialled);
  const std::array<std::uint8_t, 4> datagram = {1, 2, 3, 4};
  ASSERT_FALSE(socket.send(datagram));
  DatagramSocket* sockets[] = {&socket};
  waitReadable(sockets, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  std::array<std::uint8_t, 64> buffer;
  const DatagramSocket::Received got = socket.receive(buffer);
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_TRUE(got.nothing);
}

}  // namespace
}  // namespace netcheck::platform

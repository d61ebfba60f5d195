#include "platform/datagram.h"

#include <algorithm>
#include <utility>

#include "platform/windows/system_message.h"
#include "platform/windows/winsock.h"

namespace netcheck::platform {

std::variant<DatagramSocket, std::string> DatagramSocket::connect(const SocketAddress& remote) {
  if (!ensureWinsock()) return std::string("WSAStartup failed");
  sockaddr_storage peer;
  const int peerLen = toSockaddr(remote, peer);
  SOCKET s = ::socket(peer.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return "socket: " + systemMessage(WSAGetLastError());
  auto fail = [&](const char* what) {
    const int code = WSAGetLastError();
    ::closesocket(s);
    return std::string(what) + ": " + systemMessage(code);
  };
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return fail("ioctlsocket");
  // A server that is down must read as silence until the exchange times out,
  // not as a reset the moment its ICMP error comes back. A system without the
  // option keeps its own behaviour; the socket works either way.
  ignoreConnectionResets(s);
  if (::connect(s, reinterpret_cast<sockaddr*>(&peer), peerLen) != 0) return fail("connect");
  return DatagramSocket(static_cast<std::intptr_t>(s), remote);
}

SocketAddress DatagramSocket::local() const {
  sockaddr_storage local;
  int localLen = sizeof local;
  if (::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return {};
  return fromSockaddr(reinterpret_cast<sockaddr*>(&local), localLen).value_or(SocketAddress{});
}

std::variant<DatagramSocket, std::string> DatagramSocket::bind(const SocketAddress& local) {
  if (!ensureWinsock()) return std::string("WSAStartup failed");
  sockaddr_storage address;
  const int addressLen = toSockaddr(local, address);
  SOCKET s = ::socket(address.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return "socket: " + systemMessage(WSAGetLastError());
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), addressLen) != 0) {
    const int code = WSAGetLastError();
    ::closesocket(s);
    return "bind: " + systemMessage(code);
  }
  return DatagramSocket(static_cast<std::intptr_t>(s), SocketAddress{});
}

std::optional<std::pair<std::size_t, SocketAddress>> DatagramSocket::receiveFrom(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from;
    int fromLen = sizeof from;
    const int n = ::recvfrom(static_cast<SOCKET>(handle_), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n == SOCKET_ERROR) {
      // An ICMP error for an earlier reply shows here on Windows; it is no datagram.
      if (WSAGetLastError() == WSAECONNRESET) continue;
      return std::nullopt;
    }
    const auto sender = fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (!sender) continue;
    return std::make_pair(static_cast<std::size_t>(n), *sender);
  }
}

std::optional<std::string> DatagramSocket::sendTo(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  sockaddr_storage peer;
  const int peerLen = toSockaddr(to, peer);
  if (::sendto(static_cast<SOCKET>(handle_), reinterpret_cast<const char*>(bytes.data()),
               static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&peer), peerLen) == SOCKET_ERROR)
    return systemMessage(WSAGetLastError());
  return std::nullopt;
}

void DatagramSocket::close() {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = -1;
}

std::optional<std::string> DatagramSocket::send(std::span<const std::uint8_t> bytes) {
  const int n = ::send(static_cast<SOCKET>(handle_), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
  if (n == SOCKET_ERROR) return systemMessage(WSAGetLastError());
  return std::nullopt;
}

DatagramSocket::Received DatagramSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from;
    int fromLen = sizeof from;
    const int n = ::recvfrom(static_cast<SOCKET>(handle_), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK) return {0, true, std::nullopt};
      // A datagram larger than the buffer still arrives, cut to its size.
      if (code == WSAEMSGSIZE) return {buffer.size(), false, std::nullopt};
      return {0, false, systemMessage(code)};
    }
    const auto sender = fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (!sender || !(sender->ip == remote_.ip) || sender->port != remote_.port) continue;
    return {static_cast<std::size_t>(n), false, std::nullopt};
  }
}

std::vector<bool> waitReadable(std::span<DatagramSocket* const> sockets, Deadline deadline) {
  std::vector<WSAPOLLFD> fds;
  for (const DatagramSocket* socket : sockets)
    fds.push_back({static_cast<SOCKET>(socket->handle()), POLLRDNORM, 0});
  std::vector<bool> ready(sockets.size(), false);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ready;
    const int timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
    const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
    if (n == SOCKET_ERROR) return ready;
    if (n == 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return ready;
  }
}

}  // namespace netcheck::platform

#include "platform/datagram.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/sockaddr.h"

namespace netcheck::platform {

namespace {

std::string errorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns its text; it may or may not use our buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string out(text);
  // Lower case like the rest of our error texts ("connection refused").
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && (out.size() < 2 || !(out[1] >= 'A' && out[1] <= 'Z')))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace

std::variant<DatagramSocket, std::string> DatagramSocket::connect(const SocketAddress& remote) {
  sockaddr_storage peer;
  const socklen_t peerLen = toSockaddr(remote, peer);
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "socket: " + errorText(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLen) != 0) {
    const int code = errno;
    ::close(fd);
    return "connect: " + errorText(code);
  }
  return DatagramSocket(fd, remote);
}

SocketAddress DatagramSocket::local() const {
  sockaddr_storage local;
  socklen_t localLen = sizeof local;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return {};
  return fromSockaddr(reinterpret_cast<sockaddr*>(&local), localLen).value_or(SocketAddress{});
}

std::variant<DatagramSocket, std::string> DatagramSocket::bind(const SocketAddress& local) {
  sockaddr_storage address;
  const socklen_t addressLen = toSockaddr(local, address);
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "socket: " + errorText(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), addressLen) != 0) {
    const int code = errno;
    ::close(fd);
    return "bind: " + errorText(code);
  }
  return DatagramSocket(fd, SocketAddress{});
}

std::optional<std::pair<std::size_t, SocketAddress>> DatagramSocket::receiveFrom(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    const auto sender = fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (!sender) continue;
    return std::make_pair(static_cast<std::size_t>(n), *sender);
  }
}

std::optional<std::string> DatagramSocket::sendTo(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  sockaddr_storage peer;
  const socklen_t peerLen = toSockaddr(to, peer);
  if (::sendto(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&peer), peerLen) < 0)
    return errorText(errno);
  return std::nullopt;
}

void DatagramSocket::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::optional<std::string> DatagramSocket::send(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return std::nullopt;
    if (errno != EINTR) return errorText(errno);
  }
}

DatagramSocket::Received DatagramSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, std::nullopt};
      return {0, false, errorText(errno)};
    }
    // A connected socket only takes datagrams from its peer; we check anyway
    // since nothing about a stray datagram is worth trusting.
    const auto sender = fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (!sender || !(sender->ip == remote_.ip) || sender->port != remote_.port) continue;
    return {static_cast<std::size_t>(n), false, std::nullopt};
  }
}

std::vector<bool> waitReadable(std::span<DatagramSocket* const> sockets, Deadline deadline) {
  std::vector<pollfd> fds;
  for (const DatagramSocket* socket : sockets)
    fds.push_back({.fd = static_cast<int>(socket->handle()), .events = POLLIN, .revents = 0});
  std::vector<bool> ready(sockets.size(), false);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ready;
    const int timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return ready;
    if (n <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return ready;
  }
}

}  // namespace netcheck::platform

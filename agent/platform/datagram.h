#pragma once
// Connected UDP sockets for request/reply exchanges. One thread can wait on
// several of them at once, which is how the resolver runs its A and AAAA
// questions side by side without threads of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "address.h"

namespace netcheck::platform {

using Deadline = std::chrono::steady_clock::time_point;

class DatagramSocket {
 public:
  // Opens a UDP socket and connects it to `remote`; a connect sends nothing.
  // The error is the system's text ("network is unreachable" and the like).
  static std::variant<DatagramSocket, std::string> connect(const SocketAddress& remote);

  // A socket bound to `local` (port 0 picks a free one) that takes
  // datagrams from anyone: a server's end, which our tests play.
  static std::variant<DatagramSocket, std::string> bind(const SocketAddress& local);

  DatagramSocket(DatagramSocket&& other) noexcept;
  DatagramSocket& operator=(DatagramSocket&& other) noexcept;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  ~DatagramSocket();

  // Asked of the system when wanted (only error texts need it), so an
  // exchange that goes well costs no call for it.
  SocketAddress local() const;
  const SocketAddress& remote() const { return remote_; }

  // One datagram; the error text on failure.
  std::optional<std::string> send(std::span<const std::uint8_t> bytes);

  struct Received {
    std::size_t size = 0;        // bytes placed in the buffer (datagrams are cut to it)
    bool nothing = false;        // nothing was waiting
    std::optional<std::string> error;  // e.g. "connection refused" after an ICMP error
  };
  // Never blocks. Datagrams from any address but the remote are dropped here.
  Received receive(std::span<std::uint8_t> buffer);

  // For a bound socket: one datagram and its sender, or nothing waiting.
  std::optional<std::pair<std::size_t, SocketAddress>> receiveFrom(std::span<std::uint8_t> buffer);
  std::optional<std::string> sendTo(std::span<const std::uint8_t> bytes, const SocketAddress& to);

  std::intptr_t handle() const { return handle_; }

 private:
  DatagramSocket(std::intptr_t handle, SocketAddress remote) : handle_(handle), remote_(remote) {}
  void close();

  std::intptr_t handle_ = -1;
  SocketAddress remote_;
};

// Waits until at least one of `sockets` has something to read (or an error
// to report), or until the deadline. Returns which are ready, in order; all
// false on time-out.
std::vector<bool> waitReadable(std::span<DatagramSocket* const> sockets, Deadline deadline);

}  // namespace netcheck::platform

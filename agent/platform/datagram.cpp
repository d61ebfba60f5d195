// The parts of a datagram socket that are the same on every system; each
// system's file supplies close() and the calls into its socket API.
#include "platform/datagram.h"

#include <utility>

namespace netcheck::platform {

DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), remote_(other.remote_) {}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    remote_ = other.remote_;
  }
  return *this;
}

DatagramSocket::~DatagramSocket() { close(); }

}  // namespace netcheck::platform

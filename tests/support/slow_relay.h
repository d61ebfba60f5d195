#pragma once
// A TCP relay on 127.0.0.1 in front of a loopback server that hands the
// server's bytes on in small pieces, one piece per pause: every read the
// client makes is answered in time, yet a TLS handshake through it takes
// seconds as a whole.
#include <atomic>
#include <chrono>
#include <thread>

namespace netcheck::testing_support {

class SlowRelay {
 public:
  SlowRelay(int targetPort, std::size_t piece, std::chrono::milliseconds pause);
  ~SlowRelay();
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;
  int port() const { return port_; }

 private:
  void serve();

  int targetPort_;
  std::size_t piece_;
  std::chrono::milliseconds pause_;
  long long listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace netcheck::testing_support

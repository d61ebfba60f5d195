#pragma once
// The network side: HTTPS (or plain HTTP behind a proxy), HTTP/1.1 with
// keep-alive, time limits for slow clients, a connection cap, and a graceful
// stop that lets requests in flight finish. What a request means is the
// handler's business; the server only reads, limits and writes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client_address.h"
#include "http/handler.h"
#include "http/metrics.h"
#include "http/tls_files.h"

namespace collector {

// What the listener needs to know; the program's flags fill it.
struct ServerSettings {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 8443;  // 0: any free port
  unsigned threads = 2;       // network threads
  // Plain HTTP from a reverse proxy that ended TLS: requests count as having
  // come over HTTPS.
  bool plainHttp = false;
  std::vector<IpNetwork> trustedProxies;  // believed in X-Forwarded-For
  std::size_t maxBodyBytes = 1 << 20;
  std::chrono::milliseconds requestTimeout{20000};
  std::size_t maxConnections = 10000;
  std::size_t maxPerAddress = 64;  // 0: no limit
  std::chrono::milliseconds handshakeTimeout{10000};
  std::size_t bodyMemory = std::size_t{256} << 20;  // bytes of request bodies held at once
  // Bytes the connections themselves may hold at once (buffers, TLS state,
  // answers being written); past it the least-done ones make room.
  std::size_t connectionMemory = std::size_t{512} << 20;
  unsigned ipv6GroupPrefix = 64;  // IPv6 clients count per prefix of this length
  // An answer whose reader takes nothing for this long may be closed to make
  // room at the cap (half of it, at least a second, under pressure).
  std::chrono::milliseconds stallLimit{2000};
};

class Server {
 public:
  // Binds at once (port 0 picks a free one); throws when it cannot. tls is
  // empty for plain HTTP. Every request goes to handler and is counted in
  // metrics; both must outlive the server.
  Server(const ServerSettings& settings, Handler& handler, Metrics& metrics, const std::optional<TlsFiles>& tls);
  ~Server();

  std::uint16_t port() const;
  // Connections held now, those closing to make room included. Any thread.
  std::size_t openConnections() const;
  // Serves on settings.threads threads until stop() and returns when every
  // request in flight has been answered.
  void run();
  // Stops accepting and ends idle connections. Safe from any thread.
  void stop();
  // Stops on SIGTERM or SIGINT (call before run()).
  void stopOnSignals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace collector

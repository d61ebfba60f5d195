#pragma once
// The network side: HTTPS (or plain HTTP behind a proxy), HTTP/1.1 with
// keep-alive, time limits for slow clients, a connection cap, and a graceful
// stop that lets requests in flight finish.
#include <cstdint>
#include <memory>
#include <optional>

#include "carrier_prefixes.h"
#include "settings.h"
#include "store/store.h"
#include "http/tls_files.h"

namespace collector {

class Server {
 public:
  // Binds at once (port 0 picks a free one); throws when it cannot. tls is
  // empty for plain HTTP. Reports are labelled by prefixes (none: 未知).
  Server(const Settings& settings, Store& store, const std::optional<TlsFiles>& tls,
         std::shared_ptr<const netcheck::CarrierPrefixes> prefixes = nullptr);
  ~Server();

  std::uint16_t port() const;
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

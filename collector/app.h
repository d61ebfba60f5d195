#pragma once
// The collector as one program: the listener, the handlers it serves, and
// what they share (the store, the rate limit, the metrics). main() and the
// tests build it the same way.
#include <memory>
#include <optional>

#include "carrier_prefixes.h"
#include "http/server.h"
#include "http/tls_files.h"
#include "settings.h"
#include "store/store.h"

namespace collector {

// The listener's part of the collector's settings.
ServerSettings serverSettingsOf(const Settings& settings);

class App {
 public:
  // Binds at once (see Server); throws std::runtime_error when it cannot or
  // when the administrator token file cannot be read. The store reports its
  // commits into the app's metrics from then on: close it before the app goes.
  // Reports are labelled by prefixes (none: every public address is 未知).
  App(const Settings& settings, Store& store, const std::optional<TlsFiles>& tls,
      std::shared_ptr<const netcheck::CarrierPrefixes> prefixes = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Server& server();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace collector

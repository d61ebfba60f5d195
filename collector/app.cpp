#include "app.h"

#include <chrono>

#include "dashboard/assets.h"
#include "dashboard/auth.h"
#include "dashboard/routes.h"
#include "http/message.h"
#include "http/metrics.h"
#include "http/rate_limit.h"
#include "ingest/api.h"
#include "router.h"

namespace collector {

ServerSettings serverSettingsOf(const Settings& s) {
  ServerSettings out;
  out.listenAddress = s.listenAddress;
  out.port = s.port;
  out.threads = s.threads;
  out.plainHttp = s.plainHttp;
  out.trustedProxies = s.trustedProxies;
  out.maxBodyBytes = s.maxBodyBytes;
  out.requestTimeout = s.requestTimeout;
  out.maxConnections = s.maxConnections;
  out.maxPerAddress = s.maxPerAddress;
  out.handshakeTimeout = s.handshakeTimeout;
  out.bodyMemory = s.bodyMemory;
  out.connectionMemory = s.connectionMemory;
  out.ipv6GroupPrefix = s.ipv6GroupPrefix;
  return out;
}

// Declared in the order they are needed: the server last, so it goes first
// and no request reaches a handler that is gone.
struct App::Parts {
  Store& store;
  Metrics metrics;
  // One bucket per client address for the API and the dashboard's login alike.
  RateLimiter limiter;
  Api api;
  Auth auth;
  Dashboard dashboard;
  Router router{api, dashboard};
  std::optional<Server> server;

  Parts(const Settings& s, Store& st, const std::optional<TlsFiles>& tls,
        std::shared_ptr<const netcheck::CarrierPrefixes> prefixes)
      : store(st),
        limiter(s.ratePerSecond, s.rateBurst, s.ipv6GroupPrefix),
        api(store, limiter, s.maxBodyBytes, unixMillisNow, std::move(prefixes)),
        auth(adminTokenOf(s), std::chrono::hours(12), store),
        // /metrics and /healthz report the listener's connections; the
        // server is there before any request can ask.
        dashboard(store, auth, metrics, limiter, loadWebAssets(s.webDir),
                  [this] { return server ? server->openConnections() : 0; }) {
    server.emplace(serverSettingsOf(s), router, metrics, tls);
    store.observeCommits([this](double seconds, bool committed) { metrics.observeCommit(seconds, committed); });
  }
};

App::App(const Settings& settings, Store& store, const std::optional<TlsFiles>& tls,
         std::shared_ptr<const netcheck::CarrierPrefixes> prefixes)
    : parts_(std::make_unique<Parts>(settings, store, tls, std::move(prefixes))) {}

App::~App() = default;

Server& App::server() { return *parts_->server; }

}  // namespace collector

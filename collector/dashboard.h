#pragma once
// Everything the collector serves besides the agent's two endpoints: the
// dashboard (its files, its JSON, the login), the export, /healthz and
// /metrics. Handlers may block on the store, so the server runs them off its
// network threads.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.h"
#include "dashboard_queries.h"
#include "metrics.h"
#include "rate_limit.h"

namespace collector {

struct WebRequest {
  std::string method;
  std::string target;  // path and query
  std::string cookie;  // the Cookie header
  std::string authorization;
  std::string clientAddress;
  bool secureTransport = false;  // the browser reached us over HTTPS
};

struct WebResponse {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent chunked: each call the next piece, nothing at
  // the end. Runs off the network threads like the handler.
  std::function<std::optional<std::string>()> stream;
};

// The dashboard's static files, read once at start from a folder.
struct WebAssets {
  struct File {
    std::string contentType;
    std::string bytes;
  };
  std::map<std::string, File> files;  // by name: "index.html", "app.js", ...
  std::string folder;
};
WebAssets loadWebAssets(const std::string& folder);

class Dashboard {
 public:
  using OpenConnections = std::function<std::size_t()>;
  Dashboard(Store& store, Auth& auth, Metrics& metrics, RateLimiter& limiter, WebAssets assets,
            OpenConnections openConnections);

  // The agent's endpoints stay with the Api; every other path is ours.
  static bool serves(std::string_view path);
  WebResponse handle(const WebRequest& request);

 private:
  Store& store_;
  Auth& auth_;
  Metrics& metrics_;
  RateLimiter& limiter_;
  WebAssets assets_;
  OpenConnections openConnections_;

  WebResponse page(std::string_view name) const;
  WebResponse login(const WebRequest& request);
  WebResponse logout(const WebRequest& request);
  WebResponse data(std::string_view path, const std::map<std::string, std::string>& query);
  WebResponse exportList(std::string_view path, const std::map<std::string, std::string>& query);
  WebResponse healthz();
};

// The query string of a target, percent-decoded ("+" is a blank).
std::map<std::string, std::string> queryParameters(std::string_view target);

// A filter from query parameters school, from, to, carrier and failed;
// nothing when a number does not parse.
std::optional<ReportFilter> filterOf(const std::map<std::string, std::string>& query);

}  // namespace collector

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

#include "dashboard/assets.h"
#include "dashboard/auth.h"
#include "dashboard/queries.h"
#include "http/metrics.h"
#include "http/message.h"
#include "http/rate_limit.h"

namespace collector {

class Dashboard {
 public:
  using OpenConnections = std::function<std::size_t()>;
  Dashboard(Store& store, Auth& auth, Metrics& metrics, RateLimiter& limiter, WebAssets assets,
            OpenConnections openConnections);

  // Every path but the agent's endpoints. May block on the store.
  Response handle(const Request& request);

 private:
  Store& store_;
  Auth& auth_;
  Metrics& metrics_;
  RateLimiter& limiter_;
  WebAssets assets_;
  OpenConnections openConnections_;

  Response page(std::string_view name) const;
  Response login(const Request& request);
  Response logout(const Request& request);
  Response data(std::string_view path, const std::map<std::string, std::string>& query);
  Response exportList(std::string_view path, const std::map<std::string, std::string>& query);
  static bool isAliasPath(std::string_view path);
  Response aliases(const Request& request, std::string_view path, const std::map<std::string, std::string>& query);
  Response healthz();
};

// The query string of a target, percent-decoded ("+" is a blank).
std::map<std::string, std::string> queryParameters(std::string_view target);

// A filter from query parameters school, school_key, from, to, carrier,
// failed, server and outcome; nothing when a number does not parse, the
// outcome is not one of kProbeOutcomes or an exact text is longer than any
// stored one.
std::optional<ReportFilter> filterOf(const std::map<std::string, std::string>& query);

}  // namespace collector

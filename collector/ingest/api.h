#pragma once
// The agent's two endpoints, apart from the network code: the server hands
// over what it read, these decide the answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/message.h"
#include "http/rate_limit.h"
#include "ingest/pipeline.h"
#include "store/store.h"

namespace collector {

class Api {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in milliseconds

  // Reports are labelled by prefixes (none: every public address is 未知).
  Api(Store& store, RateLimiter& limiter, std::size_t maxBodyBytes, Clock clock,
      std::shared_ptr<const netcheck::CarrierPrefixes> prefixes = nullptr);

  // The paths this serves: /api/ and everything under it.
  static bool serves(std::string_view path);

  // After the header: an answer now, or nothing when the body should be read
  // and passed to onBody. An answer given before the body closes the
  // connection, since the body that may follow is never read.
  std::optional<Response> onHeader(const Request& request, std::optional<std::uint64_t> contentLength);

  // The whole body of a report. respond is called exactly once, perhaps from
  // the store's writer thread, and for 200 only once the report is durable.
  void onBody(const Request& request, std::string body, std::function<void(Response)> respond);

 private:
  Store& store_;
  RateLimiter& limiter_;
  ReportPipeline pipeline_;
  Clock clock_;
};

}  // namespace collector

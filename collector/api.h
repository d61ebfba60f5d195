#pragma once
// The collector's two endpoints, apart from the network code: the server
// hands over what it read, these decide the answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rate_limit.h"
#include "store.h"

namespace collector {

struct ApiRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string clientAddress;  // after the trusted-proxy rule
};

struct ApiResponse {
  unsigned status = 200;
  std::string body;  // JSON
  bool close = false;  // end the connection after this answer
  std::int64_t reportId = 0;  // for the log line, when a report was stored
};

class Api {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in milliseconds

  Api(Store& store, RateLimiter& limiter, std::size_t maxBodyBytes, Clock clock);

  // After the header: an answer now, or nothing when the body should be read
  // and passed to onBody. An answer given before the body closes the
  // connection, since the body that may follow is never read.
  std::optional<ApiResponse> onHeader(const ApiRequest& request, std::optional<std::uint64_t> contentLength);

  // The whole body of a report. respond is called exactly once, perhaps from
  // the store's writer thread, and for 200 only once the report is durable.
  void onBody(const ApiRequest& request, std::string body, std::function<void(ApiResponse)> respond);

 private:
  Store& store_;
  RateLimiter& limiter_;
  std::size_t maxBodyBytes_;
  Clock clock_;
};

ApiResponse errorResponse(unsigned status, const std::string& message);

std::int64_t unixMillisNow();

}  // namespace collector

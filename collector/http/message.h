#pragma once
// One request and one response type for everything the collector serves:
// the agent's endpoints, the dashboard, the export and the operations pages.
// The network code fills a Request from what it read and sends a Response
// through one reply path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace collector {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string contentType;
  std::string cookie;  // the Cookie header
  std::string authorization;
  std::string clientAddress;  // after the trusted-proxy rule
  bool secureTransport = false;  // the client reached us over HTTPS (ours or a proxy's)

  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

struct Response {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // set after the defaults, so they win
  std::string body;
  // When set, the body is sent chunked: each call the next piece, nothing at
  // the end. Runs on the server's worker threads, off the network threads.
  std::function<std::optional<std::string>()> stream;
  // A body shared with other answers (a static file), sent instead of body
  // without being copied.
  std::shared_ptr<const std::string> sharedBody;
  bool close = false;         // end the connection after this answer
  std::int64_t reportId = 0;  // for the log line, when a report was stored
  // Why the request was refused, for refused_total. Empty: a report
  // submission's refusal is named by its status, other answers are no
  // refusals.
  std::string refusal;
};

// {"error":"message"} with the given status.
Response jsonError(unsigned status, const std::string& message);

std::int64_t unixMillisNow();

}  // namespace collector

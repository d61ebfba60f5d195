#pragma once
// Our HTTP client policy on top of the platform's single exchange: the proxy
// from the environment, redirects, the headers we send and the wording of
// errors. Both platforms go through here, so they follow the same rules.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/https.h"
#include "server/proxy.h"

namespace netcheck {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body;
  std::string contentType;  // sent with a body
  // The whole exchange, redirects and the reading of the body included;
  // nothing for no overall limit.
  std::optional<std::chrono::milliseconds> limit;
  ProxySettings proxy;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
};

struct HttpResponse {
  int status = 0;
  std::string url;  // the URL that gave this answer
  std::unique_ptr<platform::HttpsBody> body;
};

struct HttpOutcome {
  std::optional<HttpResponse> response;
  // Without a response: "Post \"URL\": cause", the URL being the one the
  // failing request went to.
  std::string error;
};

// At most this many requests in one exchange: the first and nine redirects.
inline constexpr int kMaxRequests = 10;

// "netcheck/VERSION (HTTP/2, HTTP/1.1)": who asks, and what it speaks.
std::string userAgent();

HttpOutcome httpExchange(const HttpRequest& request);

// Reads a body to its end or to `keep` bytes, whichever is more: the first
// `keep` bytes are returned, the rest is read and dropped. A body that breaks
// off gives what arrived until then.
std::string readBodyPrefix(platform::HttpsBody& body, std::size_t keep);

}  // namespace netcheck

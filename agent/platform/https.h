#pragma once
// One HTTP exchange over the platform's own stack: libcurl on Linux, WinHTTP
// on Windows. One request goes out and its answer comes back; redirects,
// proxy choice and error wording belong to the caller (agent/server), so the
// two platforms behave alike. Connections are pooled across calls for the
// whole process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace netcheck::platform {

using Clock = std::chrono::steady_clock;

struct HttpsProxy {
  // "http", "socks5" or "socks5h" (the proxy resolves the name); "https"
  // where the platform can. A platform fails the exchange on one it cannot use.
  std::string scheme;
  std::string host;    // IPv6 without brackets
  std::uint16_t port = 0;
  // The login the proxy URL carried, sent as Basic credentials on the
  // CONNECT (or as the SOCKS login). Never part of any text we show.
  std::optional<std::string> username;
  std::string password;
};

struct HttpsRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute http(s) URL
  std::string scheme, host, target;
  std::uint16_t port = 0;
  // Header lines beyond Host, User-Agent, Accept-Encoding and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with Content-Length, never chunked
  std::optional<HttpsProxy> proxy;
  std::string userAgent;
  // The whole exchange, reading the body included, ends here.
  Clock::time_point deadline = Clock::time_point::max();
  // The client's own bounds on name resolution with the TCP connection, and
  // on the TLS handshake.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
};

struct BodyRead {
  std::ptrdiff_t count = 0;  // bytes read; 0 at the end of the body; -1 on error
  std::string error;         // why, when count is -1
};

// The answer's body, decoded from gzip when it came so. Dropping it releases
// the answer (and its connection, unless the body was read to its end).
class HttpsBody {
 public:
  virtual ~HttpsBody() = default;
  // Blocks until some bytes arrive, the body ends, or the deadline passes.
  virtual BodyRead read(char* buffer, std::size_t size) = 0;
};

struct HttpsResponse {
  int status = 0;
  std::optional<std::string> location;
  std::unique_ptr<HttpsBody> body;
};

struct HttpsResult {
  std::optional<HttpsResponse> response;
  std::string error;  // the cause, when there is no response
  bool timedOut = false;  // the deadline ended it
};

HttpsResult httpsExchange(const HttpsRequest& request);

}  // namespace netcheck::platform

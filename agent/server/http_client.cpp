#include "server/http_client.h"

#include "build_config.h"
#include "text.h"

namespace netcheck {

namespace {

// "Get" and "Post", as the error text names the method.
std::string methodWord(const std::string& method) {
  std::string word = method;
  for (std::size_t i = 1; i < word.size(); ++i)
    word[i] = asciiLower(word[i]);
  return word;
}

std::string failure(const std::string& method, const std::string& url, const std::string& cause) {
  return methodWord(method) + " \"" + url + "\": " + cause;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string userAgent() { return std::string("netcheck/") + NETCHECK_VERSION + " (HTTP/2, HTTP/1.1)"; }

HttpOutcome httpExchange(const HttpRequest& request) {
  const auto start = platform::Clock::now();
  const auto deadline = request.limit ? start + *request.limit : platform::Clock::time_point::max();

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::string urlText = request.url;
  std::optional<Url> url = parseUrl(urlText);
  std::optional<std::string> referer;

  for (int sent = 0;; ++sent) {
    if (!url || (url->scheme != "https" && url->scheme != "http"))
      return {.response = std::nullopt,
              .error = failure(request.method, urlText,
                               url ? "unsupported protocol scheme \"" + url->scheme + "\"" : "invalid URL")};

    platform::HttpsRequest hop{
        .method = method,
        .url = urlText,
        .scheme = url->scheme,
        .host = url->host,
        .target = url->target,
        .port = url->port,
        .headers = {},
        .body = body,
        .proxy = std::nullopt,
        .userAgent = userAgent(),
        .deadline = deadline,
        .connectTimeout = request.connectTimeout,
        .tlsTimeout = request.tlsTimeout,
    };
    if (body) hop.headers.emplace_back("Content-Type", request.contentType);
    if (referer) hop.headers.emplace_back("Referer", *referer);
    if (const auto proxy = proxyFor(*url, request.proxy)) {
      if (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
          proxy->scheme != "socks5h")
        return {.response = std::nullopt,
                .error = failure(request.method, urlText,
                                 "proxyconnect: unsupported proxy scheme \"" + proxy->scheme + "\"")};
      hop.proxy = platform::HttpsProxy{.scheme = proxy->scheme,
                                       .host = proxy->host,
                                       .port = proxy->port,
                                       .username = proxy->username,
                                       .password = proxy->password};
    }

    platform::HttpsResult result = platform::httpsExchange(hop);
    if (!result.response) {
      std::string cause = result.error;
      if (result.timedOut && request.limit)
        cause = "overall time limit of " + limitText(*request.limit) + " exceeded (" + cause + ")";
      return {.response = std::nullopt, .error = failure(request.method, urlText, cause)};
    }
    platform::HttpsResponse& response = *result.response;
    // A redirect without a Location (or with an empty one) is the final answer.
    if (!isRedirect(response.status) || !response.location || response.location->empty())
      return {.response = HttpResponse{.status = response.status, .url = urlText, .body = std::move(response.body)},
              .error = {}};

    std::optional<Url> next = resolveReference(*url, *response.location);
    response.body.reset();  // done with this answer before the next request
    if (!next)
      return {.response = std::nullopt,
              .error = failure(request.method, urlText,
                               "failed to parse Location header \"" + *response.location + "\"")};
    const std::string nextText = formatUrl(*next);
    // The limit's error names the redirect as the server wrote it, not the
    // address it leads to.
    if (sent + 1 >= kMaxRequests)
      return {.response = std::nullopt,
              .error = failure(request.method, *response.location,
                               "stopped after " + std::to_string(kMaxRequests) + " redirects")};

    // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308
    // repeat the request as it was.
    if (response.status == 301 || response.status == 302 || response.status == 303) {
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
      }
    }
    // Never tell a plain-HTTP site where an HTTPS request came from.
    if (url->scheme == "https" && next->scheme == "http")
      referer.reset();
    else
      referer = formatUrl(*url);
    url = std::move(next);
    urlText = nextText;
  }
}

std::string readBodyPrefix(platform::HttpsBody& body, std::size_t keep) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const platform::BodyRead got = body.read(buffer, sizeof buffer);
    if (got.count <= 0) return out;
    const std::size_t n = static_cast<std::size_t>(got.count);
    if (out.size() < keep) out.append(buffer, std::min(n, keep - out.size()));
  }
}

}  // namespace netcheck

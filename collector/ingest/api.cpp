#include "ingest/api.h"

#include "ingest/report_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace collector {
namespace {

// "application/json", in any letter case, with or without parameters such as
// "; charset=utf-8".
bool isJson(std::string contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) contentType.pop_back();
  std::transform(contentType.begin(), contentType.end(), contentType.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return contentType == "application/json";
}

Response notAllowed(const char* method) {
  auto r = jsonError(405, std::string("use ") + method);
  r.headers.emplace_back("Allow", method);
  return r;
}

}  // namespace

Api::Api(Store& store, RateLimiter& limiter, std::size_t maxBodyBytes, Clock clock,
         std::shared_ptr<const netcheck::CarrierPrefixes> prefixes)
    : store_(store), limiter_(limiter), pipeline_(std::move(prefixes), maxBodyBytes), clock_(std::move(clock)) {}

bool Api::serves(std::string_view path) { return path.starts_with("/api/"); }

std::optional<Response> Api::onHeader(const Request& request, std::optional<std::uint64_t> contentLength) {
  const std::string_view path = request.path();
  const bool isIp = path == "/api/ip";
  const bool isSubmit = path == "/api/client_submit";
  if (!isIp && !isSubmit) return jsonError(404, "no such endpoint");
  if (!limiter_.allow(request.clientAddress)) {
    auto r = jsonError(429, "too many requests, try again later");
    r.headers.emplace_back("Retry-After", "1");
    return r;
  }
  if (isIp) {
    if (request.method != "GET") return notAllowed("GET");
    Response r;
    r.body = nlohmann::json{{"ip", request.clientAddress}}.dump();
    return r;
  }
  if (request.method != "POST") return notAllowed("POST");
  if (!isJson(request.contentType)) return jsonError(415, "the content type must be application/json");
  if (contentLength && *contentLength > pipeline_.maxBodyBytes())
    return jsonError(413, "the report is larger than " + std::to_string(pipeline_.maxBodyBytes()) + " bytes");
  return std::nullopt;
}

void Api::onBody(const Request& request, std::string body, std::function<void(Response)> respond) {
  auto accepted = pipeline_.accept(std::move(body), clock_(), request.clientAddress);
  if (auto* error = std::get_if<BodyError>(&accepted)) {
    auto r = jsonError(error->reason == "too_large" ? 413 : 400, error->message);
    r.refusal = error->reason;
    return respond(std::move(r));
  }
  // Worked out here, on the caller's thread: the writer thread is the one
  // every report waits for.
  store_.add(std::move(std::get<NewReport>(accepted)), [respond = std::move(respond)](std::optional<std::int64_t> id) {
    if (!id) return respond(jsonError(503, "the report could not be stored, please try again"));
    // This runs on the store's writer thread, which every report waits for:
    // the answer is spelt out rather than built as a JSON object (the same
    // bytes, members in name order).
    Response r;
    r.body = "{\"id\":" + std::to_string(*id) + ",\"status\":\"ok\"}";
    r.reportId = *id;
    respond(std::move(r));
  });
}

}  // namespace collector

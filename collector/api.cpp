#include "api.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace collector {
namespace {

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// "application/json", in any letter case, with or without parameters such as
// "; charset=utf-8".
bool isJson(std::string contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) contentType.pop_back();
  std::transform(contentType.begin(), contentType.end(), contentType.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return contentType == "application/json";
}

}  // namespace

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

ApiResponse errorResponse(unsigned status, const std::string& message) {
  ApiResponse r;
  r.status = status;
  r.body = nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Api::Api(Store& store, RateLimiter& limiter, std::size_t maxBodyBytes, Clock clock)
    : store_(store), limiter_(limiter), maxBodyBytes_(maxBodyBytes), clock_(std::move(clock)) {}

std::optional<ApiResponse> Api::onHeader(const ApiRequest& request, std::optional<std::uint64_t> contentLength) {
  const std::string path = pathOf(request.target);
  const bool isIp = path == "/api/ip";
  const bool isSubmit = path == "/api/client_submit";
  if (!isIp && !isSubmit) return errorResponse(404, "no such endpoint");
  if (!limiter_.allow(request.clientAddress)) return errorResponse(429, "too many requests, try again later");
  if (isIp) {
    if (request.method != "GET") return errorResponse(405, "use GET");
    ApiResponse r;
    r.body = nlohmann::json{{"ip", request.clientAddress}}.dump();
    return r;
  }
  if (request.method != "POST") return errorResponse(405, "use POST");
  if (!isJson(request.contentType)) return errorResponse(415, "the content type must be application/json");
  if (contentLength && *contentLength > maxBodyBytes_)
    return errorResponse(413, "the report is larger than " + std::to_string(maxBodyBytes_) + " bytes");
  return std::nullopt;
}

void Api::onBody(const ApiRequest& request, std::string body, std::function<void(ApiResponse)> respond) {
  auto parsed = parseReportBody(body);
  if (auto* error = std::get_if<BodyError>(&parsed)) return respond(errorResponse(400, error->message));
  NewReport report{clock_(), request.clientAddress, std::move(body), std::move(std::get<ReportFields>(parsed))};
  store_.add(std::move(report), [respond = std::move(respond)](std::optional<std::int64_t> id) {
    if (!id) return respond(errorResponse(503, "the report could not be stored, please try again"));
    ApiResponse r;
    r.body = nlohmann::json{{"status", "ok"}, {"id", *id}}.dump();
    r.reportId = *id;
    respond(std::move(r));
  });
}

}  // namespace collector

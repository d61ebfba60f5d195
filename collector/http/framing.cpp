#include "http/framing.h"

#include <algorithm>
#include <vector>

namespace collector {
namespace {

namespace http = boost::beast::http;

Response refusal(unsigned status, const std::string& message, const char* reason) {
  auto r = jsonError(status, message);
  r.refusal = reason;
  r.close = true;
  return r;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestLine requestLineOf(std::string_view bytes) {
  // A log line stays short whatever was sent.
  constexpr std::size_t kMaxLine = 2048;
  bytes = bytes.substr(0, std::min(bytes.find_first_of("\r\n"), kMaxLine));
  const auto space = bytes.find(' ');
  if (space == std::string_view::npos) return {};
  const auto rest = bytes.substr(space + 1);
  return {std::string(bytes.substr(0, space)), std::string(rest.substr(0, rest.find(' ')))};
}

std::optional<Response> framingProblem(const http::request_header<>& header) {
  if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > kMaxHeaderFields)
    return refusal(431, "the request has more than " + std::to_string(kMaxHeaderFields) + " header fields",
                   "too_many_fields");
  if (header.version() >= 11 && header.count(http::field::host) != 1)
    return refusal(400, "an HTTP/1.1 request needs exactly one Host header", "bad_host");
  // Every Transfer-Encoding line, as one list in order.
  std::vector<std::string> codings;
  for (auto [it, end] = header.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto coding = trim(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(lower(coding));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  if (header.count(http::field::transfer_encoding) == 0 || (codings.size() == 1 && codings[0] == "chunked"))
    return std::nullopt;
  if (!codings.empty() && std::all_of(codings.begin(), codings.end(), [](const auto& c) { return c == "chunked"; }))
    return refusal(400, "the chunked transfer coding is applied more than once", "bad_framing");
  return refusal(501, "the only transfer coding served is a single chunked", "bad_framing");
}

}  // namespace collector

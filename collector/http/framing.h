#pragma once
// How a request's bytes are framed: what the collector refuses before it
// reads a body, since a message whose length it cannot be sure of would let
// the rest of its bytes pass for the next request.
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace collector {

// Far more than any client of ours sends; a header of hundreds of tiny
// fields is only there to cost us.
inline constexpr std::size_t kMaxHeaderFields = 100;

struct RequestLine {
  std::string method;
  std::string target;
};

// The method and target at the start of bytes that did not parse as a
// request header, as far as they can be read: for the log line only.
RequestLine requestLineOf(std::string_view bytes);

// Why a header that parsed cannot be served (a refusal that closes the
// connection), or nothing: too many fields (431), an HTTP/1.1 request without
// exactly one Host (400), a transfer coding other than a single chunked (501,
// or 400 for chunked applied twice).
std::optional<Response> framingProblem(const boost::beast::http::request_header<>& header);

}  // namespace collector

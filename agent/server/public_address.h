#pragma once
// Reads the collection server's answer on /api/ip: one JSON object whose
// member "ip" holds the address text. The reader pulls body bytes only as far
// as the object goes and returns at its closing brace, so a server that
// keeps the body open cannot hold us up.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace netcheck {

// Pulls up to `size` bytes into `buffer`: the count, or 0 (or less) at the
// end of the body or on a read error.
using BodySource = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

// The reader gives up on an answer larger than this: an address needs a few
// dozen bytes, and the server must not make us hold an endless body.
inline constexpr std::size_t kMaxAddressAnswer = 64 * 1024;

// The "ip" member (matched without regard to case; the last string wins,
// null leaves it) of the first JSON value in the body; empty text when that
// value is not a complete object, when any "ip" member holds another type,
// or when the body starts with a byte-order mark.
std::string readPublicAddress(const BodySource& source, std::size_t maxBytes = kMaxAddressAnswer);
std::string readPublicAddress(std::string_view body);

}  // namespace netcheck

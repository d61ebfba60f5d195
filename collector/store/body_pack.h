#pragma once
// A report's raw body as the SQLite file keeps it: as received, or deflated
// when that saves enough. An agent's body is mostly its route table and
// adapter list, text that deflates several times smaller, and on SQLite the
// rows' bytes are what every batch writes twice (WAL, then the file) and
// waits to flush. (PostgreSQL compresses the column itself.)
//
// A deflated body begins with a byte no stored body can begin with (every
// one is a JSON object, so its first byte is '{' or a blank), then a format
// byte, the body's length (4 bytes, little-endian) and the raw deflate
// stream. Whatever does not begin so is the body itself, as every row of an
// older version is.
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// Bodies shorter than this are kept as they are: deflating them saves little.
inline constexpr std::size_t kPackFromBytes = 512;

// The packed form of body; nothing when it is shorter than kPackFromBytes,
// would not save an eighth of it, or is too long for the length field.
std::optional<std::string> packBody(std::string_view body);
bool isPackedBody(std::string_view stored);
// The body as received. Throws std::runtime_error when packed bytes are
// damaged (the stream does not end where it should, or not at its length).
std::string unpackBody(std::string_view stored);

}  // namespace collector

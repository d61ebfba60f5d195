#pragma once
// UTF-8 reading as the Unicode standard defines well-formedness: no overlong
// forms, no surrogates, nothing above U+10FFFF. A byte that does not start a
// well-formed sequence is a stray byte and is handled one byte at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::utf8 {

struct Decoded {
  char32_t codePoint;
  std::size_t length;  // 1 to 4 bytes
};

// The well-formed character starting at text[pos], or nothing for a stray byte.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

void append(std::string& out, char32_t codePoint);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

// `text` without White_Space characters at either end; stray bytes are not
// white space and stop the trim.
std::string_view trimWhiteSpace(std::string_view text);

// `text` with every stray byte replaced by U+FFFD (one per byte).
std::string sanitize(std::string_view text);

}  // namespace netcheck::utf8

#pragma once
// Small text and file helpers that every layer of both programs may use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// ASCII letters only: names, schemes and header words are ASCII, and a
// locale must not change how they compare.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// A hex digit's value, either case; -1 for any other character.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Bytes as lower-case hex, and hex text (either case) as the bytes it
// spells; nothing when it is not hex.
std::string hexOf(std::string_view bytes);
std::optional<std::string> bytesOfHex(std::string_view hex);

// `parts` joined with `separator` between them; nothing is escaped.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The whole file at `path` (UTF-8), byte for byte; nothing when it cannot be
// opened or read. Read to the end rather than by size, since /proc files
// report none.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace netcheck

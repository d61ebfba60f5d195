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

// `parts` joined with `separator` between them; nothing is escaped.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The whole file at `path` (UTF-8), byte for byte; nothing when it cannot be
// opened or read. Read to the end rather than by size, since /proc files
// report none.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace netcheck

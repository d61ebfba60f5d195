#pragma once
// Small text and file helpers that every layer may use.
#include <optional>
#include <string>

namespace netcheck {

// The whole file at `path` (UTF-8), byte for byte; nothing when it cannot be
// opened. Read to the end rather than by size, since /proc files report none.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace netcheck

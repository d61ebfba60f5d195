#pragma once
// Names the administrator types into the dashboard (school merges) are
// checked before any store sees them: a name nobody can see, a NUL that a
// database would cut at, or bytes that are not UTF-8 cannot name a school.
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// Why `name` cannot be a school name (Chinese, for the dashboard), or
// nothing when it can. The empty name passes: its callers say "empty".
// Refused: a NUL anywhere, text that is not well-formed UTF-8, and a name
// made only of characters that show nothing (White_Space,
// Default_Ignorable_Code_Point such as U+200B or U+202E, and controls).
std::optional<std::string> nameRefusal(std::string_view name);

}  // namespace collector

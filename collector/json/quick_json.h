#pragma once
// The members of a JSON object at its top level, read in one fast pass
// (simdjson) for the common case: a well-formed document of moderate size.
// Whatever this reader refuses (malformed, not an object, too large for its
// buffers, deeper than it goes, a number it cannot hold) is for the caller's
// full parser to decide and to name: it does not say why.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace collector {

// A value at the top level. Texts are unescaped and valid only during the call.
struct TopLevelValue {
  enum class Kind { text, integer, largeUnsigned, fraction, boolean, null, nested };
  Kind kind = Kind::null;
  std::string_view text;
  std::int64_t integer = 0;  // integer
  bool flag = false;         // boolean
};

// The largest document read here; larger ones go to the full parser, so the
// buffers each thread keeps stay small.
inline constexpr std::size_t kQuickJsonMaxBytes = std::size_t{256} << 10;

// Calls member for each member of the object, in document order; false when
// the document is not read here (see above) or when member returns false.
bool readTopLevel(std::string_view json,
                  const std::function<bool(std::string_view key, const TopLevelValue& value)>& member);

}  // namespace collector

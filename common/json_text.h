#pragma once
// Writing text as a JSON string. Both programs write JSON by hand where the
// byte form matters (the agent's report, the collector's log lines), and they
// must agree on the escapes.
#include <string>
#include <string_view>

namespace netcheck {

// One text written as a JSON string, quotes included: HTML-sensitive
// characters and U+2028/2029 escaped, control characters as \u00XX, every
// stray byte of ill-formed UTF-8 as \ufffd. The result is always one line.
void appendJsonString(std::string& out, std::string_view text);

// Bytes of unknown origin (a request line from anyone) written as a JSON
// string that keeps every byte: printable ASCII as it is, every other byte as
// \u00XX, so a log shows exactly what was sent and stays one line.
void appendJsonBytes(std::string& out, std::string_view bytes);

}  // namespace netcheck

#pragma once
// One member of a stored raw body, for the members that are not stored
// twice (see kReportColumnNames): decoded as ingest decodes it, U+0000 as
// U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// The string value of the top-level member `name` of the JSON object in
// body; nothing when there is none or the body is not such an object.
std::optional<std::string> reportMember(std::string_view body, std::string_view name);

}  // namespace collector

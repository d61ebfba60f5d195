#pragma once
// The report's eight members, in the order the agent writes them and the
// collector stores them.
#include <array>
#include <string_view>

namespace netcheck {

inline constexpr std::array<std::string_view, 8> kReportKeys = {
    "school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes", "outbound_if", "c4_result"};

}  // namespace netcheck

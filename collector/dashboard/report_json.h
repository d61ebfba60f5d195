#pragma once
// A whole report as JSON, for the detail page and the export alike: id,
// received_at, client_ip, the eight members in the agent's order, the derived
// columns and the answers, then the raw body when given.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "dashboard/queries.h"

namespace collector {

// "2026-03-01T08:00:00.000Z"
std::string isoTime(std::int64_t unixMs);

// How received_at is written: Unix milliseconds for the dashboard's pages,
// the ISO text in the export (which import reads back).
enum class TimeForm { unixMs, iso };

nlohmann::ordered_json reportJson(const ReportRecord& record, TimeForm time, const std::string* rawBody = nullptr);

}  // namespace collector

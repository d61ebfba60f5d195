#pragma once
// A filter as SQL: its terms over the reports table (as r) and over a rollup
// table (as t), and whether the rollups can answer it at all. Shared by the
// report list, the overview, the schools table and the survey views.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/queries.h"
#include "dashboard/select.h"

namespace collector {

// A survey view's filter in the report list's terms.
ReportFilter reportFilterOf(const ViewFilter& f);

// " WHERE ..." over the reports table as r, or nothing for an empty filter.
// timeIndexed false: the time terms are written so that no index serves
// them (SQLite then walks the id range that the caller bounds instead).
std::string whereOf(const ReportFilter& f, Select& s, bool timeIndexed = true);

// Division that rounds towards minus infinity.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Which rollups answer the time part of a filter: those without a time
// when it has none, those by UTC day when both ends are midnights UTC.
enum class Span { timeless, days, none };
Span spanOf(const ReportFilter& f);

// Filters that the rollups have no dimension for: counted over the reports.
bool beyondRollups(const ReportFilter& f);

// Whether the rollups answer a filter's tallies: read path rollups, a time of
// whole UTC days or none, and no term they have no dimension for (a carrier
// among the answers, the probe server, the detailed outcome).
bool rollupsAnswer(const ReportFilter& f, ReadPath path);

// The table of a view's tallies for a span (not Span::none).
inline const char* tableFor(Span span, const char* byDay, const char* timeless) {
  return span == Span::days ? byDay : timeless;
}

// " WHERE ..." over a rollup table as t with `school` and `probe_outcome`
// columns, and the time column timeColumn (nullptr: none, and the filter
// has no time) in units of `unit` ms; `names` are the schools to read
// (nothing: all).
std::string rollupWhere(const ReportFilter& f, Select& s, const char* timeColumn, std::int64_t unit,
                        const std::optional<std::vector<std::string>>& names);
// The same over a table of a span's (by UTC day, or without a time).
std::string rollupWhere(const ReportFilter& f, Select& s, Span span, const std::optional<std::vector<std::string>>& names);

// A chart in the viewer's days from the rollups: every school by quarter
// hour, one school by hour. Its time column and unit, or nothing when the
// zone's offset is not a whole number of them.
std::optional<std::pair<const char*, std::int64_t>> chartTime(const ReportFilter& f, std::int64_t utcOffsetMinutes);

// SELECT's day column for a chart read from a rollup of unit `unit`; shift
// is the placeholder of the zone's offset in ms.
std::string chartDay(const char* column, std::int64_t unit, const std::string& shift);

// SELECT's day column over the reports; shift as above. Integer division in
// both dialects; received_at is never negative.
std::string reportDay(const std::string& shift);

}  // namespace collector

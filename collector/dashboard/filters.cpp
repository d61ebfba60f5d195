#include "dashboard/filters.h"

#include "dashboard/aliases.h"
#include "ingest/school_name.h"
#include "store/rollups.h"

namespace collector {
namespace {

bool onBoundary(const std::optional<std::int64_t>& ms, std::int64_t unit) { return !ms || *ms % unit == 0; }

}  // namespace

ReportFilter reportFilterOf(const ViewFilter& f) {
  ReportFilter out;
  out.schoolKey = f.schoolKey;
  out.fromMs = f.fromMs;
  out.toMs = f.toMs;
  return out;
}

std::string whereOf(const ReportFilter& f, Select& s, bool timeIndexed) {
  const std::string time = timeIndexed ? "r.received_at" : "+r.received_at";
  std::vector<std::string> terms;
  if (!f.school.empty()) {
    const char* find = s.dialect() == Dialect::sqlite ? "instr(" : "strpos(";
    const std::string needle = schoolKey(f.school);
    const std::string own = std::string(find) + "r.school_key, " + s.bind(needle) + ") > 0";
    terms.push_back("(" + own + " OR " + find + kEffectiveSchoolKey + ", " + s.bind(needle) + ") > 0)");
  }
  if (!f.schoolKey.empty()) terms.push_back(std::string(kEffectiveSchoolKey) + " = " + s.bind(f.schoolKey));
  if (f.fromMs) terms.push_back(time + " >= " + s.bind(*f.fromMs));
  if (f.toMs) terms.push_back(time + " < " + s.bind(*f.toMs));
  if (!f.carrier.empty())
    terms.push_back("EXISTS (SELECT 1 FROM probe_answers c WHERE c.report_id = r.id AND c.carrier = " +
                    s.bind(f.carrier) + ")");
  if (f.probeFailed) terms.push_back("r.probe_failed = " + s.bind(std::int64_t{*f.probeFailed ? 1 : 0}));
  if (!f.probeServer.empty()) terms.push_back("r.probe_server = " + s.bind(f.probeServer));
  if (!f.probeOutcome.empty()) terms.push_back("r.probe_outcome = " + s.bind(f.probeOutcome));
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? " WHERE " : " AND ") + t;
  return out;
}

Span spanOf(const ReportFilter& f) {
  if (!f.fromMs && !f.toMs) return Span::timeless;
  if (onBoundary(f.fromMs, kRollupDayMs) && onBoundary(f.toMs, kRollupDayMs)) return Span::days;
  return Span::none;
}

bool beyondRollups(const ReportFilter& f) { return !f.probeServer.empty() || !f.probeOutcome.empty(); }

bool rollupsAnswer(const ReportFilter& f, ReadPath path) {
  return path == ReadPath::rollups && spanOf(f) != Span::none && f.carrier.empty() && !beyondRollups(f);
}

std::string rollupWhere(const ReportFilter& f, Select& s, const char* timeColumn, std::int64_t unit,
                        const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> terms;
  if (names) terms.push_back(names->empty() ? "1 = 0" : "t.school IN " + inList(*names, s));
  if (timeColumn && f.fromMs) terms.push_back(std::string(timeColumn) + " >= " + s.bind(floorDiv(*f.fromMs, unit)));
  if (timeColumn && f.toMs) terms.push_back(std::string(timeColumn) + " < " + s.bind(floorDiv(*f.toMs, unit)));
  if (f.probeFailed) terms.push_back(std::string("t.probe_outcome ") + (*f.probeFailed ? "<>" : "=") + " 'ok'");
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? " WHERE " : " AND ") + t;
  return out;
}

std::string rollupWhere(const ReportFilter& f, Select& s, Span span, const std::optional<std::vector<std::string>>& names) {
  return rollupWhere(f, s, span == Span::days ? "t.day" : nullptr, kRollupDayMs, names);
}

std::optional<std::pair<const char*, std::int64_t>> chartTime(const ReportFilter& f, std::int64_t utcOffsetMinutes) {
  if (f.schoolKey.empty() && f.school.empty())
    return utcOffsetMinutes % 15 == 0 ? std::optional(std::pair{"t.quarter", kRollupQuarterMs}) : std::nullopt;
  return utcOffsetMinutes % 60 == 0 ? std::optional(std::pair{"t.hour", kRollupHourMs}) : std::nullopt;
}

std::string chartDay(const char* column, std::int64_t unit, const std::string& shift) {
  return std::string("(") + column + " * " + std::to_string(unit) + " + " + shift + ") / 86400000";
}

std::string reportDay(const std::string& shift) { return "(r.received_at + " + shift + ") / 86400000"; }

}  // namespace collector

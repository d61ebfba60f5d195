// The report list, its count, the export's pages and one report.
#include <algorithm>
#include <unordered_map>

#include "dashboard/filters.h"
#include "dashboard/school_groups.h"
#include "ingest/report_body.h"
#include "store/rollups.h"
#include "store/schema.h"

namespace collector {
namespace {

// A school filter as school keys when it matches this few names: an exact
// match that the indexes on (school_key, ...) serve.
constexpr std::size_t kMaxKeysByName = 16;

std::int64_t countScanned(Store& store, const ReportFilter& filter) {
  Select s(store);
  const std::string where = whereOf(filter, s);
  return s.number("SELECT COUNT(*) FROM reports r" + where);
}

// Counts a part of a day over the reports. A school filter becomes the keys
// of the few names it matches, so the index on (school_key, received_at)
// reads only their reports of that part instead of every report of it.
std::int64_t countPart(Store& store, const ReportFilter& filter, const FilterNames& selected) {
  const auto& names = selected.names();
  if (names && names->empty()) return 0;
  const auto& keys = selected.keys();
  if (!names || keys.size() > kMaxKeysByName) return countScanned(store, filter);
  ReportFilter rest = filter;
  rest.school.clear();
  rest.schoolKey.clear();
  Select s(store);
  std::string where = andOrWhere(whereOf(rest, s));
  where += "r.school_key IN " + inList(keys, s);
  return s.number("SELECT COUNT(*) FROM reports r" + where);
}

// Whole days only, or no time (the caller checks).
std::int64_t countRolledUp(Store& store, const ReportFilter& filter, const FilterNames& selected) {
  const auto& names = selected.names();
  Select s(store);
  ReportFilter days = filter;
  days.carrier.clear();
  const Span span = spanOf(days);
  std::string sql = "SELECT COALESCE(SUM(t.reports), 0) FROM ";
  if (filter.carrier.empty()) {
    sql += std::string(tableFor(span, "rollup_schools", "rollup_school_totals")) + " t" + rollupWhere(days, s, span, names);
  } else {
    // One row per label and report, so the sum counts each report once.
    const std::string where = andOrWhere(rollupWhere(days, s, span, names));
    sql += std::string(tableFor(span, "rollup_carriers", "rollup_school_carriers")) + " t" + where +
           "t.carrier = " + s.bind(filter.carrier);
  }
  return s.number(sql);
}

std::int64_t countReports(Store& store, const ReportFilter& filter, ReadPath path, const FilterNames& selected) {
  if (path == ReadPath::reports || beyondRollups(filter)) return countScanned(store, filter);
  // The whole days inside the range from the rollups; the part days at
  // either end (at most a day each) from the reports.
  const auto firstDay = filter.fromMs ? std::optional(floorDiv(*filter.fromMs + kRollupDayMs - 1, kRollupDayMs))
                                      : std::nullopt;
  const auto endDay = filter.toMs ? std::optional(floorDiv(*filter.toMs, kRollupDayMs)) : std::nullopt;
  if (firstDay && endDay && *firstDay >= *endDay) return countPart(store, filter, selected);
  ReportFilter whole = filter;
  if (firstDay) whole.fromMs = *firstDay * kRollupDayMs;
  if (endDay) whole.toMs = *endDay * kRollupDayMs;
  std::int64_t count = countRolledUp(store, whole, selected);
  if (filter.fromMs && *filter.fromMs != *whole.fromMs) {
    ReportFilter head = filter;
    head.toMs = whole.fromMs;
    count += countPart(store, head, selected);
  }
  if (filter.toMs && *filter.toMs != *whole.toMs) {
    ReportFilter tail = filter;
    tail.fromMs = whole.toMs;
    count += countPart(store, tail, selected);
  }
  return count;
}

// The ids of the reports received in the UTC days that a time range touches,
// from the table that keeps each day's first and last id; nothing when no
// report was received then.
std::optional<std::pair<std::int64_t, std::int64_t>> idsOfDays(Store& store, const ReportFilter& filter) {
  Select s(store);
  std::string where;
  if (filter.fromMs) where = " WHERE t.day >= " + s.bind(floorDiv(*filter.fromMs, kRollupDayMs));
  if (filter.toMs) where = andOrWhere(where) + "t.day <= " + s.bind(floorDiv(*filter.toMs - 1, kRollupDayMs));
  std::optional<std::pair<std::int64_t, std::int64_t>> ids;
  s.rows("SELECT MIN(t.first_id), MAX(t.last_id) FROM report_id_days t" + where, [&](const SqlRow& row) {
    if (!row[0].empty()) ids = {toInt(row[0]), toInt(row[1])};
  });
  return ids;
}

std::vector<ReportSummary> reportPage(Store& store, const ReportFilter& filter, const PageKey& key,
                                      std::int64_t limit, const FilterNames& selected) {
  // A school filter is a part of a name; the rollups know every name in the
  // store, so a few matching names become their school keys, an exact match
  // that the index on (school_key, id) serves, instead of a walk through
  // every report.
  if (selected.names() && selected.names()->empty()) return {};
  const std::vector<std::string>& keys = selected.keys();
  const bool byName = !keys.empty() && keys.size() <= kMaxKeysByName;
  ReportFilter rest = filter;
  if (byName) rest.school.clear(), rest.schoolKey.clear();
  // SQLite, without statistics, serves a time range from the index on
  // received_at and sorts all of it by id; walking the ids down is what
  // finds a page at once, and the ids of the days in the range bound that
  // walk (the days of old reports imported late are walked over, not past).
  std::optional<std::pair<std::int64_t, std::int64_t>> ids;
  const bool boundIds = store.dialect() == Dialect::sqlite && (filter.fromMs || filter.toMs);
  if (boundIds) {
    ids = idsOfDays(store, filter);
    if (!ids) return {};
  }
  Select s(store);
  std::string where = whereOf(rest, s, !boundIds);
  if (byName) where = andOrWhere(where) + "r.school_key IN " + inList(keys, s);
  if (ids) {
    where = andOrWhere(where) + "r.id >= " + s.bind(ids->first);
    where += " AND r.id <= " + s.bind(ids->second);
  }
  // By key, never by OFFSET: each page walks the id index from where the
  // last one stopped, so a far page costs what the first one does.
  const bool older = !key.after;
  if (key.after) where = andOrWhere(where) + "r.id > " + s.bind(*key.after);
  else if (key.before) where = andOrWhere(where) + "r.id < " + s.bind(*key.before);
  const std::string count = s.bind(limit);
  std::vector<ReportSummary> out;
  s.rows("SELECT r.id, r.received_at, r.client_ip, r.school, r.local_ip, r.public_ip, r.outbound_if, r.c4_result,"
         " r.probe_failed FROM reports r" +
             where + " ORDER BY r.id " + (older ? "DESC" : "ASC") + " LIMIT " + count,
         [&](const SqlRow& row) {
           out.push_back(
               {toInt(row[0]), toInt(row[1]), row[2], row[3], row[4], row[5], row[6], row[7], toInt(row[8]) != 0});
         });
  if (!older) std::reverse(out.begin(), out.end());
  return out;
}

// The columns of a whole report: six of the eight members, the derived
// columns and the raw body, from which recordOf decodes the two large
// members (interfaces_info and routes), which are kept whole only there.
std::string recordColumns(Dialect dialect) {
  return std::string("r.id, r.received_at, r.client_ip, r.school, r.local_ip, r.public_ip, r.configured_dns,"
                     " r.outbound_if, r.c4_result, r.probe_failed, r.public_carrier, r.probe_server, r.probe_outcome,"
                     " r.egress_match, ") +
         rawBodySql(dialect, "r.raw_body");
}

ReportRecord recordOf(const SqlRow& row) {
  static_assert(kReportKeys[3] == "configured_dns" && kReportKeys[4] == "interfaces_info" &&
                kReportKeys[5] == "routes" && kReportKeys[6] == "outbound_if");
  ReportRecord r;
  r.id = toInt(row[0]);
  r.receivedAtMs = toInt(row[1]);
  r.clientAddress = row[2];
  for (std::size_t i = 0; i < 4; ++i) r.values[i] = row[3 + i];
  r.values[6] = row[7];
  r.values[7] = row[8];
  r.probeFailed = toInt(row[9]) != 0;
  r.publicCarrier = row[10];
  r.probeServer = row[11];
  r.probeOutcome = row[12];
  r.egressMatch = row[13];
  r.rawBody = row[14];
  // Every stored body passed this same check on its way in (ingest and
  // import both run it), so it decodes; the two members stay empty if not.
  auto parsed = parseReportBody(r.rawBody);
  if (auto* fields = std::get_if<ReportFields>(&parsed)) {
    r.values[4] = std::move(fields->values[4]);
    r.values[5] = std::move(fields->values[5]);
  }
  return r;
}

// The answers of the reports with ids in [first, last], in order, handed to
// the records that are in the list.
void attachAnswers(Store& store, std::vector<ReportRecord>& records) {
  if (records.empty()) return;
  auto [low, high] = std::minmax(records.front().id, records.back().id);
  std::unordered_map<std::int64_t, ReportRecord*> byId;
  for (auto& r : records) byId[r.id] = &r;
  Select s(store);
  const std::string first = s.bind(low);
  const std::string last = s.bind(high);
  s.rows("SELECT report_id, address, carrier FROM probe_answers WHERE report_id >= " + first +
             " AND report_id <= " + last + " ORDER BY report_id, position",
         [&](const SqlRow& row) {
           const auto it = byId.find(toInt(row[0]));
           if (it != byId.end()) it->second->answers.push_back({row[1], row[2]});
         });
}

}  // namespace

std::int64_t countReports(Store& store, const ReportFilter& filter, ReadPath path) {
  return countReports(store, filter, path, FilterNames(store, filter));
}

std::vector<ReportSummary> reportPage(Store& store, const ReportFilter& filter, const PageKey& key,
                                      std::int64_t limit) {
  return reportPage(store, filter, key, limit, FilterNames(store, filter));
}

ReportList listReports(Store& store, const ReportFilter& filter, const PageKey& key, std::int64_t limit) {
  const FilterNames selected(store, filter);
  return {reportPage(store, filter, key, limit, selected), countReports(store, filter, ReadPath::rollups, selected)};
}

std::vector<ReportRecord> reportsForExport(Store& store, const ReportFilter& filter, std::int64_t afterId,
                                           std::int64_t limit) {
  Select s(store);
  const std::string where = whereOf(filter, s);
  const std::string after = s.bind(afterId);
  const std::string count = s.bind(limit);
  std::vector<ReportRecord> out;
  s.rows("SELECT " + recordColumns(s.dialect()) + " FROM reports r" + andOrWhere(where) + "r.id > " + after +
             " ORDER BY r.id LIMIT " + count,
         [&](const SqlRow& row) { out.push_back(recordOf(row)); });
  attachAnswers(store, out);
  return out;
}

std::optional<ReportRecord> reportById(Store& store, std::int64_t id) {
  Select s(store);
  const std::string where = " WHERE r.id = " + s.bind(id);
  std::vector<ReportRecord> found;
  s.rows("SELECT " + recordColumns(s.dialect()) + " FROM reports r" + where,
         [&](const SqlRow& row) { found.push_back(recordOf(row)); });
  attachAnswers(store, found);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace collector

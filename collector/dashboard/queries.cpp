#include "dashboard/queries.h"

#include <algorithm>
#include <unordered_map>

#include "store/rollups.h"

namespace collector {
namespace {

std::int64_t toInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

// Collects placeholders in order; SQLite takes "?", PostgreSQL "$n".
class Binder {
 public:
  explicit Binder(Dialect dialect) : dialect_(dialect) {}
  std::string bind(SqlValue value) {
    values_.push_back(std::move(value));
    return dialect_ == Dialect::sqlite ? "?" : "$" + std::to_string(values_.size());
  }
  const std::vector<SqlValue>& values() const { return values_; }
  Dialect dialect() const { return dialect_; }

 private:
  Dialect dialect_;
  std::vector<SqlValue> values_;
};

// " WHERE ..." over the reports table as r, or nothing for an empty filter.
// timeIndexed false: the time terms are written so that no index serves
// them (SQLite then walks the id range that the caller bounds instead).
std::string whereOf(const ReportFilter& f, Binder& b, bool timeIndexed = true) {
  const std::string time = timeIndexed ? "r.received_at" : "+r.received_at";
  std::vector<std::string> terms;
  if (!f.school.empty())
    terms.push_back((b.dialect() == Dialect::sqlite ? "instr(r.school, " : "strpos(r.school, ") + b.bind(f.school) +
                    ") > 0");
  if (f.fromMs) terms.push_back(time + " >= " + b.bind(*f.fromMs));
  if (f.toMs) terms.push_back(time + " < " + b.bind(*f.toMs));
  if (!f.carrier.empty())
    terms.push_back("EXISTS (SELECT 1 FROM probe_answers c WHERE c.report_id = r.id AND c.carrier = " +
                    b.bind(f.carrier) + ")");
  if (f.probeFailed) terms.push_back("r.probe_failed = " + b.bind(std::int64_t{*f.probeFailed ? 1 : 0}));
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? " WHERE " : " AND ") + t;
  return out;
}

std::string andOrWhere(const std::string& where) { return where.empty() ? " WHERE " : where + " AND "; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool onBoundary(const std::optional<std::int64_t>& ms, std::int64_t unit) { return !ms || *ms % unit == 0; }

// Which rollups answer the time part of a filter: those without a time
// when it has none, those by UTC day when both ends are midnights UTC.
enum class Span { timeless, days, none };

Span spanOf(const ReportFilter& f) {
  if (!f.fromMs && !f.toMs) return Span::timeless;
  if (onBoundary(f.fromMs, kRollupDayMs) && onBoundary(f.toMs, kRollupDayMs)) return Span::days;
  return Span::none;
}

// The table of a view's tallies for a span (not Span::none).
const char* tableFor(Span span, const char* byDay, const char* timeless) {
  return span == Span::days ? byDay : timeless;
}

std::string schoolPart(const Binder& b) { return b.dialect() == Dialect::sqlite ? "instr(t.school, " : "strpos(t.school, "; }

// " WHERE ..." over a rollup table as t with `school` and `probe_outcome`
// columns, and the time column timeColumn (nullptr: none, and the filter
// has no time) in units of `unit` ms.
std::string rollupWhere(const ReportFilter& f, Binder& b, const char* timeColumn, std::int64_t unit = kRollupDayMs,
                        bool withSchool = true) {
  std::vector<std::string> terms;
  if (withSchool && !f.school.empty()) terms.push_back(schoolPart(b) + b.bind(f.school) + ") > 0");
  if (timeColumn && f.fromMs) terms.push_back(std::string(timeColumn) + " >= " + b.bind(floorDiv(*f.fromMs, unit)));
  if (timeColumn && f.toMs) terms.push_back(std::string(timeColumn) + " < " + b.bind(floorDiv(*f.toMs, unit)));
  if (f.probeFailed) terms.push_back(std::string("t.probe_outcome ") + (*f.probeFailed ? "<>" : "=") + " 'ok'");
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? " WHERE " : " AND ") + t;
  return out;
}

std::string rollupWhere(const ReportFilter& f, Binder& b, Span span) {
  return rollupWhere(f, b, span == Span::days ? "t.day" : nullptr);
}

// The school names in the store that contain `part`, when they are few
// enough to list (an exact match is served by an index; a long list would
// be as slow as the substring test and a new statement for each length).
std::optional<std::vector<std::string>> schoolNames(Store& store, const std::string& part) {
  Binder b(store.dialect());
  std::vector<std::string> names;
  store.query("SELECT DISTINCT t.school FROM rollup_school_totals t WHERE " + schoolPart(b) + b.bind(part) + ") > 0",
              b.values(), [&](const SqlRow& row) { names.push_back(row[0]); });
  if (names.size() > 128) return std::nullopt;
  return names;
}

std::string inList(const std::vector<std::string>& names, Binder& b) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + b.bind(n);
  return "(" + list + ")";
}

std::int64_t countScanned(Store& store, const ReportFilter& filter);

// Counts a part of a day over the reports. A school filter becomes the few
// names it matches, so the index on (school, received_at) reads only their
// reports of that part instead of every report of it.
std::int64_t countPart(Store& store, const ReportFilter& filter) {
  std::optional<std::vector<std::string>> names;
  if (!filter.school.empty()) names = schoolNames(store, filter.school);
  if (names && names->empty()) return 0;
  if (!names || names->size() > 16) return countScanned(store, filter);
  ReportFilter rest = filter;
  rest.school.clear();
  Binder b(store.dialect());
  std::string where = andOrWhere(whereOf(rest, b));  // binds first: "?" go in order
  where += "r.school IN " + inList(*names, b);
  std::int64_t count = 0;
  store.query("SELECT COUNT(*) FROM reports r" + where, b.values(), [&](const SqlRow& row) { count = toInt(row[0]); });
  return count;
}

const char* const kFailedSum = "COALESCE(SUM(CASE WHEN t.probe_outcome <> 'ok' THEN t.reports ELSE 0 END), 0)";

std::int64_t countScanned(Store& store, const ReportFilter& filter) {
  Binder b(store.dialect());
  std::int64_t count = 0;
  store.query("SELECT COUNT(*) FROM reports r" + whereOf(filter, b), b.values(),
              [&](const SqlRow& row) { count = toInt(row[0]); });
  return count;
}

// Whole days only, or no time (the caller checks).
std::int64_t countRolledUp(Store& store, const ReportFilter& filter) {
  Binder b(store.dialect());
  ReportFilter days = filter;
  days.carrier.clear();
  const Span span = spanOf(days);
  std::string sql = "SELECT COALESCE(SUM(t.reports), 0) FROM ";
  if (filter.carrier.empty()) {
    sql += std::string(tableFor(span, "rollup_schools", "rollup_school_totals")) + " t" + rollupWhere(days, b, span);
  } else {
    // One row per label and report, so the sum counts each report once.
    const std::string where = andOrWhere(rollupWhere(days, b, span));  // binds first: "?" go in order
    sql += std::string(tableFor(span, "rollup_carriers", "rollup_school_carriers")) + " t" + where +
           "t.carrier = " + b.bind(filter.carrier);
  }
  std::int64_t count = 0;
  store.query(sql, b.values(), [&](const SqlRow& row) { count = toInt(row[0]); });
  return count;
}

const char* const kRecordColumns =
    "r.id, r.received_at, r.client_ip, r.school, r.local_ip, r.public_ip, r.configured_dns, r.interfaces_info,"
    " r.routes, r.outbound_if, r.c4_result, r.probe_failed";

ReportRecord recordOf(const SqlRow& row) {
  ReportRecord r;
  r.id = toInt(row[0]);
  r.receivedAtMs = toInt(row[1]);
  r.clientAddress = row[2];
  for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = row[3 + i];
  r.probeFailed = toInt(row[11]) != 0;
  return r;
}

// The answers of the reports with ids in [first, last], in order, handed to
// the records that are in the list.
void attachAnswers(Store& store, std::vector<ReportRecord>& records) {
  if (records.empty()) return;
  auto [low, high] = std::minmax(records.front().id, records.back().id);
  std::unordered_map<std::int64_t, ReportRecord*> byId;
  for (auto& r : records) byId[r.id] = &r;
  Binder b(store.dialect());
  // Placeholders are numbered as they are bound: one statement each, since
  // the operands of + have no fixed order of evaluation.
  const std::string first = b.bind(low);
  const std::string last = b.bind(high);
  const std::string sql = "SELECT report_id, address, carrier FROM probe_answers WHERE report_id >= " + first +
                          " AND report_id <= " + last + " ORDER BY report_id, position";
  store.query(sql, b.values(), [&](const SqlRow& row) {
    const auto it = byId.find(toInt(row[0]));
    if (it != byId.end()) it->second->answers.push_back({row[1], row[2]});
  });
}

// Splits "a, b, c" as the agent joins the DNS servers.
std::vector<std::string> dnsServersOf(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < joined.size()) {
    auto end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    std::string item = joined.substr(start, end - start);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

std::map<std::string, CarrierCounts> carriersBySchool(Store& store, const ReportFilter& filter) {
  Binder b(store.dialect());
  const std::string where = whereOf(filter, b);
  std::map<std::string, CarrierCounts> out;
  store.query("SELECT r.school, a.carrier, COUNT(*) FROM probe_answers a JOIN reports r ON r.id = a.report_id" +
                  where + " GROUP BY r.school, a.carrier",
              b.values(), [&](const SqlRow& row) { out[row[0]][row[1]] = toInt(row[2]); });
  return out;
}

}  // namespace

std::int64_t countReports(Store& store, const ReportFilter& filter, ReadPath path) {
  if (path == ReadPath::reports) return countScanned(store, filter);
  // The whole days inside the range from the rollups; the part days at
  // either end (at most a day each) from the reports.
  const auto firstDay = filter.fromMs ? std::optional(floorDiv(*filter.fromMs + kRollupDayMs - 1, kRollupDayMs))
                                      : std::nullopt;
  const auto endDay = filter.toMs ? std::optional(floorDiv(*filter.toMs, kRollupDayMs)) : std::nullopt;
  if (firstDay && endDay && *firstDay >= *endDay) return countPart(store, filter);
  ReportFilter whole = filter;
  if (firstDay) whole.fromMs = *firstDay * kRollupDayMs;
  if (endDay) whole.toMs = *endDay * kRollupDayMs;
  std::int64_t count = countRolledUp(store, whole);
  if (filter.fromMs && *filter.fromMs != *whole.fromMs) {
    ReportFilter head = filter;
    head.toMs = whole.fromMs;
    count += countPart(store, head);
  }
  if (filter.toMs && *filter.toMs != *whole.toMs) {
    ReportFilter tail = filter;
    tail.fromMs = whole.toMs;
    count += countPart(store, tail);
  }
  return count;
}

std::vector<ReportSummary> reportPage(Store& store, const ReportFilter& filter, const PageKey& key,
                                      std::int64_t limit) {
  // A school filter is a part of a name; the rollups know every name in the
  // store, so a few matching names become an exact match that the index on
  // (school, id) serves, instead of a walk through every report.
  std::vector<std::string> names;
  if (!filter.school.empty()) {
    const auto found = schoolNames(store, filter.school);
    if (found && found->empty()) return {};
    if (found) names = *found;
  }
  const bool byName = !names.empty() && names.size() <= 16;
  ReportFilter rest = filter;
  if (byName) rest.school.clear();
  // SQLite, without statistics, serves a time range from the index on
  // received_at and sorts all of it by id; walking the ids down is what
  // finds a page at once, and the ids of the days in the range bound that
  // walk (the days of old reports imported late are walked over, not past).
  std::optional<std::pair<std::int64_t, std::int64_t>> ids;
  const bool boundIds = store.dialect() == Dialect::sqlite && (filter.fromMs || filter.toMs);
  if (boundIds) {
    Binder b(store.dialect());
    std::string where;
    if (filter.fromMs) where = " WHERE t.day >= " + b.bind(floorDiv(*filter.fromMs, kRollupDayMs));
    if (filter.toMs) where = andOrWhere(where) + "t.day <= " + b.bind(floorDiv(*filter.toMs - 1, kRollupDayMs));
    store.query("SELECT MIN(t.first_id), MAX(t.last_id) FROM report_id_days t" + where, b.values(),
                [&](const SqlRow& row) {
                  if (!row[0].empty()) ids = {toInt(row[0]), toInt(row[1])};
                });
    if (!ids) return {};
  }
  Binder b(store.dialect());
  std::string where = whereOf(rest, b, !boundIds);
  if (byName) where = andOrWhere(where) + "r.school IN " + inList(names, b);
  if (ids) {
    where = andOrWhere(where) + "r.id >= " + b.bind(ids->first);
    where += " AND r.id <= " + b.bind(ids->second);
  }
  // By key, never by OFFSET: each page walks the id index from where the
  // last one stopped, so a far page costs what the first one does.
  const bool older = !key.after;
  if (key.after) where = andOrWhere(where) + "r.id > " + b.bind(*key.after);
  else if (key.before) where = andOrWhere(where) + "r.id < " + b.bind(*key.before);
  const std::string count = b.bind(limit);
  const std::string sql =
      "SELECT r.id, r.received_at, r.client_ip, r.school, r.local_ip, r.public_ip, r.outbound_if, r.c4_result,"
      " r.probe_failed FROM reports r" +
      where + " ORDER BY r.id " + (older ? "DESC" : "ASC") + " LIMIT " + count;
  std::vector<ReportSummary> out;
  store.query(sql, b.values(), [&](const SqlRow& row) {
    out.push_back({toInt(row[0]), toInt(row[1]), row[2], row[3], row[4], row[5], row[6], row[7], toInt(row[8]) != 0});
  });
  if (!older) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<ReportRecord> reportsForExport(Store& store, const ReportFilter& filter, std::int64_t afterId,
                                           std::int64_t limit) {
  Binder b(store.dialect());
  const std::string where = whereOf(filter, b);
  const std::string after = b.bind(afterId);
  const std::string count = b.bind(limit);
  const std::string sql = std::string("SELECT ") + kRecordColumns + " FROM reports r" + andOrWhere(where) +
                          "r.id > " + after + " ORDER BY r.id LIMIT " + count;
  std::vector<ReportRecord> out;
  store.query(sql, b.values(), [&](const SqlRow& row) { out.push_back(recordOf(row)); });
  attachAnswers(store, out);
  return out;
}

std::optional<ReportRecord> reportById(Store& store, std::int64_t id) {
  Binder b(store.dialect());
  std::vector<ReportRecord> found;
  store.query(std::string("SELECT ") + kRecordColumns + " FROM reports r WHERE r.id = " + b.bind(id), b.values(),
              [&](const SqlRow& row) { found.push_back(recordOf(row)); });
  attachAnswers(store, found);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

Overview overview(Store& store, const ReportFilter& filter, std::int64_t utcOffsetMinutes, ReadPath path) {
  // The chart's days are the viewer's, so its rollups are by quarter hour
  // (all schools) and by hour (per school); a zone offset they do not
  // divide is counted from the reports.
  const Span span = spanOf(filter);
  const bool chartRolledUp = filter.school.empty() ? utcOffsetMinutes % 15 == 0 : utcOffsetMinutes % 60 == 0;
  if (path == ReadPath::rollups && filter.carrier.empty() && span != Span::none && chartRolledUp) {
    Overview o;
    {
      Binder b(store.dialect());
      store.query(std::string("SELECT COALESCE(SUM(t.reports), 0), ") + kFailedSum + " FROM " +
                      tableFor(span, "rollup_schools", "rollup_school_totals") + " t" + rollupWhere(filter, b, span),
                  b.values(), [&](const SqlRow& row) {
                    o.reports = toInt(row[0]);
                    o.failedProbes = toInt(row[1]);
                  });
    }
    if (filter.school.empty()) {
      Binder b(store.dialect());
      const std::string shift = b.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(filter, b, "t.quarter", kRollupQuarterMs, false);
      store.query("SELECT (t.quarter * " + std::to_string(kRollupQuarterMs) + " + " + shift +
                      ") / 86400000 AS day, SUM(t.reports) FROM rollup_quarters t" + where +
                      " GROUP BY day ORDER BY day",
                  b.values(), [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
    } else if (const auto names = schoolNames(store, filter.school); !names || !names->empty()) {
      // The matching names, so only their ranges of the key are read.
      Binder b(store.dialect());
      const std::string shift = b.bind(utcOffsetMinutes * 60000);
      std::string where = rollupWhere(filter, b, "t.hour", kRollupHourMs, !names);
      if (names) where = andOrWhere(where) + "t.school IN " + inList(*names, b);
      store.query("SELECT (t.hour * " + std::to_string(kRollupHourMs) + " + " + shift +
                      ") / 86400000 AS day, SUM(t.reports) FROM rollup_school_hours t" + where +
                      " GROUP BY day ORDER BY day",
                  b.values(), [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
    }
    {
      Binder b(store.dialect());
      store.query(std::string("SELECT t.school, t.carrier, SUM(t.answers) FROM ") +
                      tableFor(span, "rollup_carriers", "rollup_school_carriers") + " t" +
                      rollupWhere(filter, b, span) + " GROUP BY t.school, t.carrier",
                  b.values(), [&](const SqlRow& row) { o.carriersBySchool[row[0]][row[1]] = toInt(row[2]); });
    }
    for (const auto& [school, counts] : o.carriersBySchool)
      for (const auto& [carrier, n] : counts) o.carriers[carrier] += n;
    return o;
  }
  Overview o;
  {
    Binder b(store.dialect());
    const std::string where = whereOf(filter, b);
    store.query("SELECT COUNT(*), COALESCE(SUM(r.probe_failed), 0) FROM reports r" + where, b.values(),
                [&](const SqlRow& row) {
                  o.reports = toInt(row[0]);
                  o.failedProbes = toInt(row[1]);
                });
  }
  {
    Binder b(store.dialect());
    const std::string shift = b.bind(utcOffsetMinutes * 60000);
    const std::string where = whereOf(filter, b);
    // Integer division in both dialects; received_at is never negative.
    store.query("SELECT (r.received_at + " + shift + ") / 86400000 AS day, COUNT(*) FROM reports r" + where +
                    " GROUP BY day ORDER BY day",
                b.values(), [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
  }
  o.carriersBySchool = carriersBySchool(store, filter);
  for (const auto& [school, counts] : o.carriersBySchool)
    for (const auto& [carrier, n] : counts) o.carriers[carrier] += n;
  return o;
}

namespace {

// The schools table from the rollups; the caller checks that they answer the filter.
void schoolsRolledUp(Store& store, const ReportFilter& filter, std::map<std::string, SchoolRow>& rows,
                     std::map<std::string, std::map<std::string, std::int64_t>>& dns) {
  const Span span = spanOf(filter);
  const auto from = [&](const char* byDay, const char* timeless) {
    return std::string(" FROM ") + tableFor(span, byDay, timeless) + " t";
  };
  {
    Binder b(store.dialect());
    store.query(std::string("SELECT t.school, SUM(t.reports), ") + kFailedSum + ", MAX(t.last_received_at)" +
                    from("rollup_schools", "rollup_school_totals") + rollupWhere(filter, b, span) +
                    " GROUP BY t.school",
                b.values(), [&](const SqlRow& row) {
                  rows[row[0]] = {row[0], toInt(row[1]), 0, toInt(row[2]), toInt(row[3]), {}, {}};
                });
  }
  {
    Binder b(store.dialect());
    store.query("SELECT t.school, COUNT(DISTINCT t.public_ip)" + from("rollup_public_ips", "rollup_school_public_ips") +
                    rollupWhere(filter, b, span) + " GROUP BY t.school",
                b.values(), [&](const SqlRow& row) {
                  if (auto it = rows.find(row[0]); it != rows.end()) it->second.publicAddresses = toInt(row[1]);
                });
  }
  {
    Binder b(store.dialect());
    store.query("SELECT t.school, t.carrier, SUM(t.answers)" + from("rollup_carriers", "rollup_school_carriers") +
                    rollupWhere(filter, b, span) + " GROUP BY t.school, t.carrier",
                b.values(), [&](const SqlRow& row) {
                  if (auto it = rows.find(row[0]); it != rows.end()) it->second.carriers[row[1]] = toInt(row[2]);
                });
  }
  {
    Binder b(store.dialect());
    store.query("SELECT t.school, t.configured_dns, SUM(t.reports)" + from("rollup_dns", "rollup_school_dns") +
                    rollupWhere(filter, b, span) + " GROUP BY t.school, t.configured_dns",
                b.values(), [&](const SqlRow& row) {
                  for (const auto& server : dnsServersOf(row[1])) dns[row[0]][server] += toInt(row[2]);
                });
  }
}

// The schools table counted over the reports.
void schoolsScanned(Store& store, const ReportFilter& filter, std::map<std::string, SchoolRow>& rows,
                    std::map<std::string, std::map<std::string, std::int64_t>>& dns) {
  {
    Binder b(store.dialect());
    store.query("SELECT r.school, COUNT(*), COUNT(DISTINCT r.public_ip), COALESCE(SUM(r.probe_failed), 0),"
                " MAX(r.received_at) FROM reports r" +
                    whereOf(filter, b) + " GROUP BY r.school",
                b.values(), [&](const SqlRow& row) {
                  rows[row[0]] = {row[0], toInt(row[1]), toInt(row[2]), toInt(row[3]), toInt(row[4]), {}, {}};
                });
  }
  for (auto& [school, counts] : carriersBySchool(store, filter))
    if (auto it = rows.find(school); it != rows.end()) it->second.carriers = std::move(counts);
  // The server lists are texts; tally each server of each distinct list.
  {
    Binder b(store.dialect());
    store.query("SELECT r.school, r.configured_dns, COUNT(*) FROM reports r" + whereOf(filter, b) +
                    " GROUP BY r.school, r.configured_dns",
                b.values(), [&](const SqlRow& row) {
                  for (const auto& server : dnsServersOf(row[1])) dns[row[0]][server] += toInt(row[2]);
                });
  }
}

}  // namespace

std::vector<SchoolRow> schools(Store& store, const ReportFilter& filter, ReadPath path) {
  std::map<std::string, SchoolRow> rows;
  std::map<std::string, std::map<std::string, std::int64_t>> dns;
  if (path == ReadPath::rollups && filter.carrier.empty() && spanOf(filter) != Span::none) {
    schoolsRolledUp(store, filter, rows, dns);
  } else {
    schoolsScanned(store, filter, rows, dns);
  }
  std::vector<SchoolRow> out;
  for (auto& [school, row] : rows) {
    std::vector<std::pair<std::string, std::int64_t>> servers(dns[school].begin(), dns[school].end());
    std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (servers.size() > 3) servers.resize(3);
    row.dnsServers = std::move(servers);
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(), [](const SchoolRow& a, const SchoolRow& b) { return a.reports > b.reports; });
  return out;
}

}  // namespace collector

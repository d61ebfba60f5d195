#include "dashboard/queries.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "dashboard/aliases.h"
#include "ingest/school_name.h"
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
  if (!f.school.empty()) {
    const char* find = b.dialect() == Dialect::sqlite ? "instr(" : "strpos(";
    const std::string needle = schoolKey(f.school);
    const std::string own = std::string(find) + "r.school_key, " + b.bind(needle) + ") > 0";
    terms.push_back("(" + own + " OR " + find + kEffectiveSchoolKey + ", " + b.bind(needle) + ") > 0)");
  }
  if (!f.schoolKey.empty()) terms.push_back(std::string(kEffectiveSchoolKey) + " = " + b.bind(f.schoolKey));
  if (f.fromMs) terms.push_back(time + " >= " + b.bind(*f.fromMs));
  if (f.toMs) terms.push_back(time + " < " + b.bind(*f.toMs));
  if (!f.carrier.empty())
    terms.push_back("EXISTS (SELECT 1 FROM probe_answers c WHERE c.report_id = r.id AND c.carrier = " +
                    b.bind(f.carrier) + ")");
  if (f.probeFailed) terms.push_back("r.probe_failed = " + b.bind(std::int64_t{*f.probeFailed ? 1 : 0}));
  if (!f.probeServer.empty()) terms.push_back("r.probe_server = " + b.bind(f.probeServer));
  if (!f.probeOutcome.empty()) terms.push_back("r.probe_outcome = " + b.bind(f.probeOutcome));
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

// Filters that the rollups have no dimension for: counted over the reports.
bool beyondRollups(const ReportFilter& f) { return !f.probeServer.empty() || !f.probeOutcome.empty(); }

// The table of a view's tallies for a span (not Span::none).
const char* tableFor(Span span, const char* byDay, const char* timeless) {
  return span == Span::days ? byDay : timeless;
}

// The rollups keep schools by the name as typed. Names are few (one per way
// a school was typed), so which names a filter's school terms select, and the
// school key each name counts under once merges are applied, are worked out
// here from the list of names, and the rollups are then read by exact names.
class SchoolGroups {
 public:
  explicit SchoolGroups(Store& store) {
    std::map<std::string, std::string> merged;
    store.query("SELECT alias_key, school_key FROM school_aliases", {},
                [&](const SqlRow& row) { merged[row[0]] = row[1]; });
    store.query("SELECT DISTINCT t.school FROM rollup_school_totals t", {}, [&](const SqlRow& row) {
      Name& n = names_[row[0]];
      n.key = schoolKey(row[0]);
      const auto it = merged.find(n.key);
      n.effective = it == merged.end() ? n.key : it->second;
    });
  }

  // The names the filter's school terms select (as whereOf does over the
  // reports); nothing when it has none.
  std::optional<std::vector<std::string>> matching(const ReportFilter& f) const {
    if (f.school.empty() && f.schoolKey.empty()) return std::nullopt;
    const std::string needle = schoolKey(f.school);
    std::vector<std::string> out;
    for (const auto& [name, n] : names_) {
      if (!f.school.empty() && n.key.find(needle) == std::string::npos && n.effective.find(needle) == std::string::npos)
        continue;
      if (!f.schoolKey.empty() && n.effective != f.schoolKey) continue;
      out.push_back(name);
    }
    return out;
  }

  // The school keys of names, each once.
  std::vector<std::string> keysOf(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& name : names) {
      const auto it = names_.find(name);
      out.push_back(it == names_.end() ? schoolKey(name) : it->second.key);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::string effectiveOf(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? schoolKey(name) : it->second.effective;
  }
  bool ownKey(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() || it->second.key == it->second.effective;
  }

 private:
  struct Name {
    std::string key;
    std::string effective;
  };
  std::map<std::string, Name> names_;
};

// The school names a filter's school terms select, and their keys, worked
// out once per request and shared by the page and the count; a filter
// without school terms reads no names at all.
class FilterNames {
 public:
  FilterNames(Store& store, const ReportFilter& f) {
    if (f.school.empty() && f.schoolKey.empty()) return;
    const SchoolGroups groups(store);
    names_ = groups.matching(f);
    keys_ = groups.keysOf(*names_);
  }
  // Nothing when the filter has no school terms.
  const std::optional<std::vector<std::string>>& names() const { return names_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::optional<std::vector<std::string>> names_;
  std::vector<std::string> keys_;
};

std::string inList(const std::vector<std::string>& names, Binder& b) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + b.bind(n);
  return "(" + list + ")";
}

// " WHERE ..." over a rollup table as t with `school` and `probe_outcome`
// columns, and the time column timeColumn (nullptr: none, and the filter
// has no time) in units of `unit` ms; `names` are the schools to read
// (nothing: all).
std::string rollupWhere(const ReportFilter& f, Binder& b, const char* timeColumn, std::int64_t unit,
                        const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> terms;
  if (names) terms.push_back(names->empty() ? "1 = 0" : "t.school IN " + inList(*names, b));
  if (timeColumn && f.fromMs) terms.push_back(std::string(timeColumn) + " >= " + b.bind(floorDiv(*f.fromMs, unit)));
  if (timeColumn && f.toMs) terms.push_back(std::string(timeColumn) + " < " + b.bind(floorDiv(*f.toMs, unit)));
  if (f.probeFailed) terms.push_back(std::string("t.probe_outcome ") + (*f.probeFailed ? "<>" : "=") + " 'ok'");
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? " WHERE " : " AND ") + t;
  return out;
}

std::string rollupWhere(const ReportFilter& f, Binder& b, Span span,
                        const std::optional<std::vector<std::string>>& names) {
  return rollupWhere(f, b, span == Span::days ? "t.day" : nullptr, kRollupDayMs, names);
}

struct SchoolNames {
  std::string shown;
  std::vector<std::pair<std::string, std::int64_t>> typed;  // most reports first
};

// The name to show for each school key, from the names typed for it with
// their reports: a name of the key itself before a merged one, then the
// most reports, then the first in byte order, so the choice does not change
// between reads. `seen`: (typed under its own key, reports, name) by key.
std::map<std::string, SchoolNames> namesShown(
    std::map<std::string, std::vector<std::tuple<bool, std::int64_t, std::string>>> seen) {
  std::map<std::string, SchoolNames> out;
  for (auto& [key, names] : seen) {
    std::sort(names.begin(), names.end(), [](const auto& x, const auto& y) {
      if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
      return std::get<2>(x) < std::get<2>(y);
    });
    SchoolNames& entry = out[key];
    const auto shown = std::find_if(names.begin(), names.end(), [](const auto& n) { return std::get<0>(n); });
    entry.shown = std::get<2>(shown != names.end() ? *shown : names.front());
    for (const auto& n : names) entry.typed.emplace_back(std::get<2>(n), std::get<1>(n));
  }
  return out;
}

// The names shown under a filter that the rollups answer.
std::map<std::string, SchoolNames> namesRolledUp(Store& store, const SchoolGroups& groups, const ReportFilter& filter,
                                                 Span span, const std::optional<std::vector<std::string>>& names) {
  Binder b(store.dialect());
  std::map<std::string, std::vector<std::tuple<bool, std::int64_t, std::string>>> seen;
  store.query(std::string("SELECT t.school, SUM(t.reports) FROM ") +
                  tableFor(span, "rollup_schools", "rollup_school_totals") + " t" +
                  rollupWhere(filter, b, span, names) + " GROUP BY t.school",
              b.values(), [&](const SqlRow& row) {
                seen[groups.effectiveOf(row[0])].emplace_back(groups.ownKey(row[0]), toInt(row[1]), row[0]);
              });
  return namesShown(std::move(seen));
}

std::int64_t countScanned(Store& store, const ReportFilter& filter);

// Counts a part of a day over the reports. A school filter becomes the keys
// of the few names it matches, so the index on (school_key, received_at)
// reads only their reports of that part instead of every report of it.
std::int64_t countPart(Store& store, const ReportFilter& filter, const FilterNames& selected) {
  const auto& names = selected.names();
  if (names && names->empty()) return 0;
  const auto& keys = selected.keys();
  if (!names || keys.size() > 16) return countScanned(store, filter);
  ReportFilter rest = filter;
  rest.school.clear();
  rest.schoolKey.clear();
  Binder b(store.dialect());
  std::string where = andOrWhere(whereOf(rest, b));  // binds first: "?" go in order
  where += "r.school_key IN " + inList(keys, b);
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
std::int64_t countRolledUp(Store& store, const ReportFilter& filter, const FilterNames& selected) {
  const auto& names = selected.names();
  Binder b(store.dialect());
  ReportFilter days = filter;
  days.carrier.clear();
  const Span span = spanOf(days);
  std::string sql = "SELECT COALESCE(SUM(t.reports), 0) FROM ";
  if (filter.carrier.empty()) {
    sql += std::string(tableFor(span, "rollup_schools", "rollup_school_totals")) + " t" + rollupWhere(days, b, span, names);
  } else {
    // One row per label and report, so the sum counts each report once.
    const std::string where = andOrWhere(rollupWhere(days, b, span, names));  // binds first: "?" go in order
    sql += std::string(tableFor(span, "rollup_carriers", "rollup_school_carriers")) + " t" + where +
           "t.carrier = " + b.bind(filter.carrier);
  }
  std::int64_t count = 0;
  store.query(sql, b.values(), [&](const SqlRow& row) { count = toInt(row[0]); });
  return count;
}

const char* const kRecordColumns =
    "r.id, r.received_at, r.client_ip, r.school, r.local_ip, r.public_ip, r.configured_dns, r.interfaces_info,"
    " r.routes, r.outbound_if, r.c4_result, r.probe_failed, r.public_carrier, r.probe_server, r.probe_outcome,"
    " r.egress_match";

ReportRecord recordOf(const SqlRow& row) {
  ReportRecord r;
  r.id = toInt(row[0]);
  r.receivedAtMs = toInt(row[1]);
  r.clientAddress = row[2];
  for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = row[3 + i];
  r.probeFailed = toInt(row[11]) != 0;
  r.publicCarrier = row[12];
  r.probeServer = row[13];
  r.probeOutcome = row[14];
  r.egressMatch = row[15];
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

// By school key.
std::map<std::string, CarrierCounts> carriersBySchool(Store& store, const ReportFilter& filter) {
  Binder b(store.dialect());
  const std::string where = whereOf(filter, b);
  std::map<std::string, CarrierCounts> out;
  store.query(std::string("SELECT ") + kEffectiveSchoolKey +
                  " AS skey, a.carrier, COUNT(*) FROM probe_answers a JOIN reports r ON r.id = a.report_id" + where +
                  " GROUP BY skey, a.carrier",
              b.values(), [&](const SqlRow& row) { out[row[0]][row[1]] = toInt(row[2]); });
  return out;
}

// The names typed for each school key under the filter, counted over the reports.
std::map<std::string, SchoolNames> schoolNames(Store& store, const ReportFilter& filter) {
  Binder b(store.dialect());
  std::map<std::string, std::vector<std::tuple<bool, std::int64_t, std::string>>> seen;
  store.query(std::string("SELECT ") + kEffectiveSchoolKey + " AS skey, r.school_key, r.school, COUNT(*) FROM reports r" +
                  whereOf(filter, b) + " GROUP BY skey, r.school_key, r.school",
              b.values(), [&](const SqlRow& row) { seen[row[0]].emplace_back(row[1] == row[0], toInt(row[3]), row[2]); });
  return namesShown(std::move(seen));
}

}  // namespace

namespace {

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

std::vector<ReportSummary> reportPage(Store& store, const ReportFilter& filter, const PageKey& key,
                                      std::int64_t limit, const FilterNames& selected) {
  // A school filter is a part of a name; the rollups know every name in the
  // store, so a few matching names become their school keys, an exact match
  // that the index on (school_key, id) serves, instead of a walk through
  // every report.
  if (selected.names() && selected.names()->empty()) return {};
  const std::vector<std::string>& keys = selected.keys();
  const bool byName = !keys.empty() && keys.size() <= 16;
  ReportFilter rest = filter;
  if (byName) rest.school.clear(), rest.schoolKey.clear();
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
  if (byName) where = andOrWhere(where) + "r.school_key IN " + inList(keys, b);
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
  const bool anySchool = filter.school.empty() && filter.schoolKey.empty();
  const bool chartRolledUp = anySchool ? utcOffsetMinutes % 15 == 0 : utcOffsetMinutes % 60 == 0;
  if (path == ReadPath::rollups && filter.carrier.empty() && !beyondRollups(filter) && span != Span::none &&
      chartRolledUp) {
    const SchoolGroups groups(store);
    const auto names = groups.matching(filter);
    Overview o;
    {
      Binder b(store.dialect());
      store.query(std::string("SELECT COALESCE(SUM(t.reports), 0), ") + kFailedSum + " FROM " +
                      tableFor(span, "rollup_schools", "rollup_school_totals") + " t" +
                      rollupWhere(filter, b, span, names),
                  b.values(), [&](const SqlRow& row) {
                    o.reports = toInt(row[0]);
                    o.failedProbes = toInt(row[1]);
                  });
    }
    if (!names) {
      Binder b(store.dialect());
      const std::string shift = b.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(filter, b, "t.quarter", kRollupQuarterMs, std::nullopt);
      store.query("SELECT (t.quarter * " + std::to_string(kRollupQuarterMs) + " + " + shift +
                      ") / 86400000 AS day, SUM(t.reports) FROM rollup_quarters t" + where +
                      " GROUP BY day ORDER BY day",
                  b.values(), [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
    } else if (!names->empty()) {
      // The matching names, so only their ranges of the key are read.
      Binder b(store.dialect());
      const std::string shift = b.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(filter, b, "t.hour", kRollupHourMs, names);
      store.query("SELECT (t.hour * " + std::to_string(kRollupHourMs) + " + " + shift +
                      ") / 86400000 AS day, SUM(t.reports) FROM rollup_school_hours t" + where +
                      " GROUP BY day ORDER BY day",
                  b.values(), [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
    }
    const auto shown = namesRolledUp(store, groups, filter, span, names);
    {
      Binder b(store.dialect());
      store.query(std::string("SELECT t.school, t.carrier, SUM(t.answers) FROM ") +
                      tableFor(span, "rollup_carriers", "rollup_school_carriers") + " t" +
                      rollupWhere(filter, b, span, names) + " GROUP BY t.school, t.carrier",
                  b.values(), [&](const SqlRow& row) {
                    const std::string key = groups.effectiveOf(row[0]);
                    const auto name = shown.find(key);
                    o.carriersBySchool[name == shown.end() ? key : name->second.shown][row[1]] += toInt(row[2]);
                    o.carriers[row[1]] += toInt(row[2]);
                  });
    }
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
  const auto names = schoolNames(store, filter);
  for (auto& [key, counts] : carriersBySchool(store, filter)) {
    for (const auto& [carrier, n] : counts) o.carriers[carrier] += n;
    const auto name = names.find(key);
    o.carriersBySchool[name == names.end() ? key : name->second.shown] = std::move(counts);
  }
  return o;
}

namespace {

// The schools table from the rollups; the caller checks that they answer the
// filter. The rollups count by the name as typed; the names of one school
// key are added up here.
void schoolsRolledUp(Store& store, const ReportFilter& filter, std::map<std::string, SchoolRow>& rows,
                     std::map<std::string, std::map<std::string, std::int64_t>>& dns) {
  const Span span = spanOf(filter);
  const SchoolGroups groups(store);
  const auto names = groups.matching(filter);
  const auto from = [&](const char* byDay, const char* timeless) {
    return std::string(" FROM ") + tableFor(span, byDay, timeless) + " t";
  };
  std::map<std::string, std::vector<std::tuple<bool, std::int64_t, std::string>>> seen;
  {
    Binder b(store.dialect());
    store.query(std::string("SELECT t.school, SUM(t.reports), ") + kFailedSum + ", MAX(t.last_received_at)" +
                    from("rollup_schools", "rollup_school_totals") + rollupWhere(filter, b, span, names) +
                    " GROUP BY t.school",
                b.values(), [&](const SqlRow& row) {
                  const std::string key = groups.effectiveOf(row[0]);
                  SchoolRow& s = rows[key];
                  s.schoolKey = key;
                  s.reports += toInt(row[1]);
                  s.failedProbes += toInt(row[2]);
                  s.lastReceivedMs = std::max(s.lastReceivedMs, toInt(row[3]));
                  seen[key].emplace_back(groups.ownKey(row[0]), toInt(row[1]), row[0]);
                });
  }
  for (auto& [key, shown] : namesShown(seen)) {
    rows[key].school = std::move(shown.shown);
    rows[key].names = std::move(shown.typed);
  }
  {
    Binder b(store.dialect());
    store.query("SELECT t.school, COUNT(DISTINCT t.public_ip)" + from("rollup_public_ips", "rollup_school_public_ips") +
                    rollupWhere(filter, b, span, names) + " GROUP BY t.school",
                b.values(), [&](const SqlRow& row) {
                  if (auto it = rows.find(groups.effectiveOf(row[0])); it != rows.end())
                    it->second.publicAddresses = toInt(row[1]);
                });
  }
  // A school typed several ways: its addresses are counted once across its names.
  for (const auto& entry : seen) {
    const std::string& key = entry.first;  // a named variable: lambdas below capture it
    const auto& typed = entry.second;
    if (typed.size() < 2) continue;
    std::vector<std::string> own;
    for (const auto& n : typed) own.push_back(std::get<2>(n));
    Binder b(store.dialect());
    store.query("SELECT COUNT(DISTINCT t.public_ip)" + from("rollup_public_ips", "rollup_school_public_ips") +
                    rollupWhere(filter, b, span, own),
                b.values(), [&](const SqlRow& row) { rows[key].publicAddresses = toInt(row[0]); });
  }
  {
    Binder b(store.dialect());
    store.query("SELECT t.school, t.carrier, SUM(t.answers)" + from("rollup_carriers", "rollup_school_carriers") +
                    rollupWhere(filter, b, span, names) + " GROUP BY t.school, t.carrier",
                b.values(), [&](const SqlRow& row) {
                  if (auto it = rows.find(groups.effectiveOf(row[0])); it != rows.end())
                    it->second.carriers[row[1]] += toInt(row[2]);
                });
  }
  {
    Binder b(store.dialect());
    store.query("SELECT t.school, t.configured_dns, SUM(t.reports)" + from("rollup_dns", "rollup_school_dns") +
                    rollupWhere(filter, b, span, names) + " GROUP BY t.school, t.configured_dns",
                b.values(), [&](const SqlRow& row) {
                  for (const auto& server : dnsServersOf(row[1])) dns[groups.effectiveOf(row[0])][server] += toInt(row[2]);
                });
  }
}

// The schools table counted over the reports.
void schoolsScanned(Store& store, const ReportFilter& filter, std::map<std::string, SchoolRow>& rows,
                    std::map<std::string, std::map<std::string, std::int64_t>>& dns) {
  {
    Binder b(store.dialect());
    store.query(std::string("SELECT ") + kEffectiveSchoolKey +
                    " AS skey, COUNT(*), COUNT(DISTINCT r.public_ip), COALESCE(SUM(r.probe_failed), 0),"
                    " MAX(r.received_at) FROM reports r" +
                    whereOf(filter, b) + " GROUP BY skey",
                b.values(), [&](const SqlRow& row) {
                  SchoolRow& s = rows[row[0]];
                  s.schoolKey = row[0];
                  s.reports = toInt(row[1]);
                  s.publicAddresses = toInt(row[2]);
                  s.failedProbes = toInt(row[3]);
                  s.lastReceivedMs = toInt(row[4]);
                });
  }
  for (auto& [key, names] : schoolNames(store, filter)) {
    if (auto it = rows.find(key); it != rows.end()) {
      it->second.school = std::move(names.shown);
      it->second.names = std::move(names.typed);
    }
  }
  for (auto& [school, counts] : carriersBySchool(store, filter))
    if (auto it = rows.find(school); it != rows.end()) it->second.carriers = std::move(counts);
  // The server lists are texts; tally each server of each distinct list.
  {
    Binder b(store.dialect());
    store.query(std::string("SELECT ") + kEffectiveSchoolKey + " AS skey, r.configured_dns, COUNT(*) FROM reports r" +
                    whereOf(filter, b) + " GROUP BY skey, r.configured_dns",
                b.values(), [&](const SqlRow& row) {
                  for (const auto& server : dnsServersOf(row[1])) dns[row[0]][server] += toInt(row[2]);
                });
  }
}

}  // namespace

std::vector<SchoolRow> schools(Store& store, const ReportFilter& filter, ReadPath path) {
  std::map<std::string, SchoolRow> rows;
  std::map<std::string, std::map<std::string, std::int64_t>> dns;
  if (path == ReadPath::rollups && filter.carrier.empty() && !beyondRollups(filter) && spanOf(filter) != Span::none) {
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

// ---- the survey views ----------------------------------------------------------

namespace collector {
namespace {

ReportFilter reportFilterOf(const ViewFilter& f) {
  ReportFilter out;
  out.schoolKey = f.schoolKey;
  out.fromMs = f.fromMs;
  out.toMs = f.toMs;
  return out;
}

// " WHERE ..." over reports r for a view filter, or nothing.
std::string viewWhere(const ViewFilter& f, Binder& b) { return whereOf(reportFilterOf(f), b); }

void addEgress(EgressCounts& counts, const std::string& match, std::int64_t n) {
  if (match == "yes") counts.match += n;
  else if (match == "no") counts.mismatch += n;
  else counts.unknown += n;
}

// Reports that are not derived yet count as unknown: NULL reads as "".
const char* const kMatchColumn = "COALESCE(r.egress_match, '')";

// Group key -> the name shown for it (as the schools table shows it) and
// the group's report count.
std::map<std::string, std::pair<std::string, std::int64_t>> groupNames(std::map<std::string, SchoolNames> shown) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (auto& [key, names] : shown) {
    std::int64_t total = 0;
    for (const auto& typed : names.typed) total += typed.second;
    out[key] = {std::move(names.shown), total};
  }
  return out;
}

std::map<std::string, std::pair<std::string, std::int64_t>> groupNames(Store& store, const ViewFilter& filter) {
  return groupNames(schoolNames(store, reportFilterOf(filter)));
}

// Whether the egress rollups answer a filter: a time of whole UTC days or
// none, and no filter they have no dimension for (a carrier among the
// answers, the probe server, the detailed outcome).
bool egressRolledUp(const ReportFilter& f, ReadPath path) {
  return path == ReadPath::rollups && spanOf(f) != Span::none && f.carrier.empty() && !beyondRollups(f);
}

std::map<std::string, EgressCounts> egressCountsRolledUp(Store& store, const ReportFilter& filter,
                                                         const SchoolGroups& groups) {
  const Span span = spanOf(filter);
  Binder b(store.dialect());
  std::map<std::string, EgressCounts> out;
  store.query(std::string("SELECT t.school, t.egress_match, SUM(t.reports) FROM ") +
                  tableFor(span, "rollup_egress", "rollup_school_egress") + " t" +
                  rollupWhere(filter, b, span, groups.matching(filter)) + " GROUP BY t.school, t.egress_match",
              b.values(), [&](const SqlRow& row) { addEgress(out[groups.effectiveOf(row[0])], row[1], toInt(row[2])); });
  return out;
}

// Whether the survey rollups answer a view's filter (a school key and a
// time): whole UTC days or no time.
bool surveyRolledUp(const ReportFilter& f, ReadPath path) {
  return path == ReadPath::rollups && spanOf(f) != Span::none;
}

// A chart in the viewer's days from the rollups: every school by quarter
// hour, one school by hour. Its time column and unit, or nothing when the
// zone's offset is not a whole number of them.
std::optional<std::pair<const char*, std::int64_t>> chartTime(const ReportFilter& f, std::int64_t utcOffsetMinutes) {
  if (f.schoolKey.empty() && f.school.empty())
    return utcOffsetMinutes % 15 == 0 ? std::optional(std::pair{"t.quarter", kRollupQuarterMs}) : std::nullopt;
  return utcOffsetMinutes % 60 == 0 ? std::optional(std::pair{"t.hour", kRollupHourMs}) : std::nullopt;
}

// SELECT's day column for a chart read from a rollup of unit `unit`.
std::string chartDay(const char* column, std::int64_t unit, const std::string& shift) {
  return std::string("(") + column + " * " + std::to_string(unit) + " + " + shift + ") / 86400000";
}

// What the rollups and the reports give the views, the same from either:
// rows of (school key, server, outcome, reports) and (school key, server,
// carrier, answers) for the resolvers; (day, outcome, reports) in day order
// for the failures chart; (day, verdict, reports) and (day, carrier,
// answers) for the trend.
void addResolverReports(std::map<std::pair<std::string, std::string>, ResolverRow>& rows, const std::string& key,
                        const SqlRow& row) {
  ResolverRow& r = rows[{key, row[1]}];
  r.schoolKey = key;
  r.probeServer = row[1];
  r.reports += toInt(row[3]);
  r.outcomes[row[2]] += toInt(row[3]);
}

void addResolverAnswers(std::map<std::pair<std::string, std::string>, ResolverRow>& rows, const std::string& key,
                        const SqlRow& row) {
  if (auto it = rows.find({key, row[1]}); it != rows.end()) it->second.carriers[row[2]] += toInt(row[3]);
}

void addFailureDay(FailureView& v, const SqlRow& row) {
  const std::int64_t day = toInt(row[0]);
  if (v.perDay.empty() || v.perDay.back().first != day) v.perDay.emplace_back(day, OutcomeCounts{});
  v.perDay.back().second[row[1]] += toInt(row[2]);
}

void addTrendVerdicts(std::map<std::int64_t, TrendDay>& days, const SqlRow& row) {
  TrendDay& d = days[toInt(row[0])];
  d.day = toInt(row[0]);
  d.reports += toInt(row[2]);
  addEgress(d.counts, row[1], toInt(row[2]));
}

void addTrendCarriers(std::map<std::int64_t, TrendDay>& days, const SqlRow& row) {
  if (auto it = days.find(toInt(row[0])); it != days.end()) it->second.carriers[row[1]] += toInt(row[2]);
}

}  // namespace

EgressView egressView(Store& store, const ViewFilter& filter, ReadPath path) {
  EgressView v;
  if (const ReportFilter f = reportFilterOf(filter); egressRolledUp(f, path)) {
    const Span span = spanOf(f);
    const auto names = SchoolGroups(store).matching(f);
    {
      // Each report counts once per label among its answers, as below.
      Binder b(store.dialect());
      store.query(std::string("SELECT t.carrier, t.public_carrier, SUM(t.reports) FROM ") +
                      tableFor(span, "rollup_egress_answers", "rollup_school_egress_answers") + " t" +
                      rollupWhere(f, b, span, names) + " GROUP BY t.carrier, t.public_carrier",
                  b.values(), [&](const SqlRow& row) { v.matrix[{row[0], row[1]}] = toInt(row[2]); });
    }
    Binder b(store.dialect());
    store.query(std::string("SELECT t.public_carrier, t.egress_match, SUM(t.reports) FROM ") +
                    tableFor(span, "rollup_egress", "rollup_school_egress") + " t" + rollupWhere(f, b, span, names) +
                    " GROUP BY t.public_carrier, t.egress_match",
                b.values(), [&](const SqlRow& row) {
                  v.publicCarriers[row[0]] += toInt(row[2]);
                  addEgress(v.counts, row[1], toInt(row[2]));
                });
    return v;
  }
  {
    Binder b(store.dialect());
    const std::string where = viewWhere(filter, b);
    store.query("SELECT a.carrier, COALESCE(r.public_carrier, '未知'), COUNT(DISTINCT r.id) FROM reports r"
                " JOIN probe_answers a ON a.report_id = r.id" +
                    where + " GROUP BY 1, 2",
                b.values(), [&](const SqlRow& row) { v.matrix[{row[0], row[1]}] = toInt(row[2]); });
  }
  {
    Binder b(store.dialect());
    const std::string where = viewWhere(filter, b);
    store.query(std::string("SELECT COALESCE(r.public_carrier, '未知'), ") + kMatchColumn +
                    ", COUNT(*) FROM reports r" + where + " GROUP BY 1, 2",
                b.values(), [&](const SqlRow& row) {
                  v.publicCarriers[row[0]] += toInt(row[2]);
                  addEgress(v.counts, row[1], toInt(row[2]));
                });
  }
  return v;
}

std::map<std::string, EgressCounts> egressCountsBySchool(Store& store, const ReportFilter& filter, ReadPath path) {
  if (egressRolledUp(filter, path)) return egressCountsRolledUp(store, filter, SchoolGroups(store));
  std::map<std::string, EgressCounts> out;
  Binder b(store.dialect());
  const std::string where = whereOf(filter, b);
  store.query(std::string("SELECT ") + kEffectiveSchoolKey + ", " + kMatchColumn + ", COUNT(*) FROM reports r" + where +
                  " GROUP BY 1, 2",
              b.values(), [&](const SqlRow& row) { addEgress(out[row[0]], row[1], toInt(row[2])); });
  return out;
}

std::vector<SchoolEgress> egressBySchool(Store& store, const ViewFilter& filter, ReadPath path) {
  std::map<std::string, SchoolEgress> rows;
  const ReportFilter f = reportFilterOf(filter);
  std::map<std::string, EgressCounts> egress;
  if (egressRolledUp(f, path)) {
    const SchoolGroups groups(store);
    for (auto& [key, named] : groupNames(namesRolledUp(store, groups, f, spanOf(f), groups.matching(f))))
      rows[key] = {key, named.first, named.second, {}};
    egress = egressCountsRolledUp(store, f, groups);
  } else {
    for (auto& [key, named] : groupNames(store, filter)) rows[key] = {key, named.first, named.second, {}};
    egress = egressCountsBySchool(store, f, ReadPath::reports);
  }
  for (const auto& [key, counts] : egress)
    if (auto it = rows.find(key); it != rows.end()) it->second.counts = counts;
  std::vector<SchoolEgress> out;
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.reports > b.reports; });
  return out;
}

namespace {

void resolverRowsScanned(Store& store, const ViewFilter& filter,
                         std::map<std::pair<std::string, std::string>, ResolverRow>& rows) {
  {
    Binder b(store.dialect());
    const std::string where = viewWhere(filter, b);
    store.query(std::string("SELECT ") + kEffectiveSchoolKey +
                    ", COALESCE(r.probe_server, ''), COALESCE(r.probe_outcome, ''), COUNT(*) FROM reports r" + where +
                    " GROUP BY 1, 2, 3",
                b.values(), [&](const SqlRow& row) { addResolverReports(rows, row[0], row); });
  }
  {
    Binder b(store.dialect());
    const std::string where = viewWhere(filter, b);
    store.query(std::string("SELECT ") + kEffectiveSchoolKey +
                    ", COALESCE(r.probe_server, ''), a.carrier, COUNT(*) FROM reports r"
                    " JOIN probe_answers a ON a.report_id = r.id" +
                    where + " GROUP BY 1, 2, 3",
                b.values(), [&](const SqlRow& row) { addResolverAnswers(rows, row[0], row); });
  }
}

}  // namespace

std::vector<ResolverRow> resolverRows(Store& store, const ViewFilter& filter, ReadPath path) {
  std::map<std::pair<std::string, std::string>, ResolverRow> rows;
  std::map<std::string, std::pair<std::string, std::int64_t>> names;
  if (const ReportFilter f = reportFilterOf(filter); surveyRolledUp(f, path)) {
    const Span span = spanOf(f);
    const SchoolGroups groups(store);
    const auto selected = groups.matching(f);
    names = groupNames(namesRolledUp(store, groups, f, span, selected));
    {
      Binder b(store.dialect());
      store.query(std::string("SELECT t.school, t.probe_server, t.probe_detail, SUM(t.reports) FROM ") +
                      tableFor(span, "rollup_resolvers", "rollup_school_resolvers") + " t" +
                      rollupWhere(f, b, span, selected) + " GROUP BY t.school, t.probe_server, t.probe_detail",
                  b.values(), [&](const SqlRow& row) { addResolverReports(rows, groups.effectiveOf(row[0]), row); });
    }
    Binder b(store.dialect());
    store.query(std::string("SELECT t.school, t.probe_server, t.carrier, SUM(t.answers) FROM ") +
                    tableFor(span, "rollup_resolver_answers", "rollup_school_resolver_answers") + " t" +
                    rollupWhere(f, b, span, selected) + " GROUP BY t.school, t.probe_server, t.carrier",
                b.values(), [&](const SqlRow& row) { addResolverAnswers(rows, groups.effectiveOf(row[0]), row); });
  } else {
    names = groupNames(store, filter);
    resolverRowsScanned(store, filter, rows);
  }
  std::vector<ResolverRow> out;
  for (auto& [key, row] : rows) {
    if (auto it = names.find(row.schoolKey); it != names.end()) row.school = it->second.first;
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.reports > b.reports; });
  return out;
}

FailureView failureView(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes, ReadPath path) {
  FailureView v;
  const ReportFilter f = reportFilterOf(filter);
  const auto chart = chartTime(f, utcOffsetMinutes);
  if (surveyRolledUp(f, path) && chart) {
    const Span span = spanOf(f);
    const SchoolGroups groups(store);
    const auto selected = groups.matching(f);
    if (!selected || !selected->empty()) {
      Binder b(store.dialect());
      const std::string shift = b.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(f, b, chart->first, chart->second, selected);
      store.query("SELECT " + chartDay(chart->first, chart->second, shift) + " AS day, t.probe_detail, SUM(t.reports) FROM " +
                      (selected ? "rollup_school_survey_hours" : "rollup_survey_quarters") + " t" + where +
                      " GROUP BY day, t.probe_detail ORDER BY day",
                  b.values(), [&](const SqlRow& row) { addFailureDay(v, row); });
    }
    v.schools = egressBySchool(store, filter, path);
    Binder b(store.dialect());
    store.query(std::string("SELECT t.school, t.probe_detail, SUM(t.reports) FROM ") +
                    tableFor(span, "rollup_resolvers", "rollup_school_resolvers") + " t" +
                    rollupWhere(f, b, span, selected) + " GROUP BY t.school, t.probe_detail",
                b.values(), [&](const SqlRow& row) { v.bySchool[groups.effectiveOf(row[0])][row[1]] += toInt(row[2]); });
    return v;
  }
  {
    Binder b(store.dialect());
    const std::string shift = b.bind(utcOffsetMinutes * 60000);
    const std::string where = viewWhere(filter, b);
    // Integer division in both dialects; received_at is never negative.
    store.query("SELECT (r.received_at + " + shift + ") / 86400000, COALESCE(r.probe_outcome, ''), COUNT(*)"
                " FROM reports r" + where + " GROUP BY 1, 2 ORDER BY 1",
                b.values(), [&](const SqlRow& row) { addFailureDay(v, row); });
  }
  v.schools = egressBySchool(store, filter, path);
  {
    Binder b(store.dialect());
    const std::string where = viewWhere(filter, b);
    store.query(std::string("SELECT ") + kEffectiveSchoolKey + ", COALESCE(r.probe_outcome, ''), COUNT(*) FROM reports r" +
                    where + " GROUP BY 1, 2",
                b.values(), [&](const SqlRow& row) { v.bySchool[row[0]][row[1]] += toInt(row[2]); });
  }
  return v;
}

namespace {

void trendScanned(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes,
                  std::map<std::int64_t, TrendDay>& days) {
  {
    Binder b(store.dialect());
    const std::string shift = b.bind(utcOffsetMinutes * 60000);
    const std::string where = viewWhere(filter, b);
    store.query("SELECT (r.received_at + " + shift + ") / 86400000, " + kMatchColumn + ", COUNT(*) FROM reports r" +
                    where + " GROUP BY 1, 2",
                b.values(), [&](const SqlRow& row) { addTrendVerdicts(days, row); });
  }
  {
    Binder b(store.dialect());
    const std::string shift = b.bind(utcOffsetMinutes * 60000);
    const std::string where = viewWhere(filter, b);
    store.query("SELECT (r.received_at + " + shift + ") / 86400000, a.carrier, COUNT(*) FROM reports r"
                " JOIN probe_answers a ON a.report_id = r.id" +
                    where + " GROUP BY 1, 2",
                b.values(), [&](const SqlRow& row) { addTrendCarriers(days, row); });
  }
}

}  // namespace

std::vector<TrendDay> trendView(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes, ReadPath path) {
  std::map<std::int64_t, TrendDay> days;
  const ReportFilter f = reportFilterOf(filter);
  const auto chart = chartTime(f, utcOffsetMinutes);
  if (surveyRolledUp(f, path) && chart) {
    const auto selected = SchoolGroups(store).matching(f);
    if (selected && selected->empty()) return {};
    const auto from = [&](const char* perSchool, const char* all) {
      return std::string(" FROM ") + (selected ? perSchool : all) + " t";
    };
    {
      Binder b(store.dialect());
      const std::string shift = b.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(f, b, chart->first, chart->second, selected);
      store.query("SELECT " + chartDay(chart->first, chart->second, shift) + " AS day, t.egress_match, SUM(t.reports)" +
                      from("rollup_school_survey_hours", "rollup_survey_quarters") + where +
                      " GROUP BY day, t.egress_match",
                  b.values(), [&](const SqlRow& row) { addTrendVerdicts(days, row); });
    }
    Binder b(store.dialect());
    const std::string shift = b.bind(utcOffsetMinutes * 60000);
    const std::string where = rollupWhere(f, b, chart->first, chart->second, selected);
    store.query("SELECT " + chartDay(chart->first, chart->second, shift) + " AS day, t.carrier, SUM(t.answers)" +
                    from("rollup_school_carrier_hours", "rollup_carrier_quarters") + where + " GROUP BY day, t.carrier",
                b.values(), [&](const SqlRow& row) { addTrendCarriers(days, row); });
  } else {
    trendScanned(store, filter, utcOffsetMinutes, days);
  }
  std::vector<TrendDay> out;
  for (auto& [day, d] : days) out.push_back(std::move(d));
  return out;
}


}  // namespace collector

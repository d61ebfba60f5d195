// The overview (totals, reports per day, answers per carrier) and the
// schools table, from the rollups wherever they answer the filter, else
// counted over the reports.
#include <algorithm>

#include "dashboard/aliases.h"
#include "dashboard/school_groups.h"

namespace collector {
namespace {

const char* const kFailedSum = "COALESCE(SUM(CASE WHEN t.probe_outcome <> 'ok' THEN t.reports ELSE 0 END), 0)";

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

// Answers per carrier by school key, counted over the reports.
std::map<std::string, CarrierCounts> carriersBySchool(Store& store, const ReportFilter& filter) {
  Select s(store);
  const std::string where = whereOf(filter, s);
  std::map<std::string, CarrierCounts> out;
  s.rows(std::string("SELECT ") + kEffectiveSchoolKey +
             " AS skey, a.carrier, COUNT(*) FROM probe_answers a JOIN reports r ON r.id = a.report_id" + where +
             " GROUP BY skey, a.carrier",
         [&](const SqlRow& row) { out[row[0]][row[1]] = toInt(row[2]); });
  return out;
}

Overview overviewRolledUp(Store& store, const ReportFilter& filter, std::int64_t utcOffsetMinutes,
                          const std::pair<const char*, std::int64_t>& chart) {
  const Span span = spanOf(filter);
  const SchoolGroups groups(store);
  const auto names = groups.matching(filter);
  Overview o;
  {
    Select s(store);
    const std::string where = rollupWhere(filter, s, span, names);
    s.rows(std::string("SELECT COALESCE(SUM(t.reports), 0), ") + kFailedSum + " FROM " +
               tableFor(span, "rollup_schools", "rollup_school_totals") + " t" + where,
           [&](const SqlRow& row) {
             o.reports = toInt(row[0]);
             o.failedProbes = toInt(row[1]);
           });
  }
  // Every school by quarter hour; a school filter reads the matching names'
  // ranges of the per-school hours.
  if (!names || !names->empty()) {
    Select s(store);
    const std::string shift = s.bind(utcOffsetMinutes * 60000);
    const std::string where = rollupWhere(filter, s, chart.first, chart.second, names);
    s.rows("SELECT " + chartDay(chart.first, chart.second, shift) + " AS day, SUM(t.reports) FROM " +
               (names ? "rollup_school_hours" : "rollup_quarters") + " t" + where + " GROUP BY day ORDER BY day",
           [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
  }
  const auto shown = namesRolledUp(store, groups, filter, span, names);
  Select s(store);
  const std::string where = rollupWhere(filter, s, span, names);
  s.rows(std::string("SELECT t.school, t.carrier, SUM(t.answers) FROM ") +
             tableFor(span, "rollup_carriers", "rollup_school_carriers") + " t" + where + " GROUP BY t.school, t.carrier",
         [&](const SqlRow& row) {
           const std::string key = groups.effectiveOf(row[0]);
           const auto name = shown.find(key);
           o.carriersBySchool[name == shown.end() ? key : name->second.shown][row[1]] += toInt(row[2]);
           o.carriers[row[1]] += toInt(row[2]);
         });
  return o;
}

Overview overviewScanned(Store& store, const ReportFilter& filter, std::int64_t utcOffsetMinutes) {
  Overview o;
  {
    Select s(store);
    const std::string where = whereOf(filter, s);
    s.rows("SELECT COUNT(*), COALESCE(SUM(r.probe_failed), 0) FROM reports r" + where, [&](const SqlRow& row) {
      o.reports = toInt(row[0]);
      o.failedProbes = toInt(row[1]);
    });
  }
  {
    Select s(store);
    const std::string shift = s.bind(utcOffsetMinutes * 60000);
    const std::string where = whereOf(filter, s);
    s.rows("SELECT " + reportDay(shift) + " AS day, COUNT(*) FROM reports r" + where + " GROUP BY day ORDER BY day",
           [&](const SqlRow& row) { o.perDay.emplace_back(toInt(row[0]), toInt(row[1])); });
  }
  const auto names = schoolNames(store, filter);
  for (auto& [key, counts] : carriersBySchool(store, filter)) {
    for (const auto& [carrier, n] : counts) o.carriers[carrier] += n;
    const auto name = names.find(key);
    o.carriersBySchool[name == names.end() ? key : name->second.shown] = std::move(counts);
  }
  return o;
}

using DnsTally = std::map<std::string, std::map<std::string, std::int64_t>>;  // school key -> server -> reports

// The schools table from the rollups; the caller checks that they answer the
// filter. The rollups count by the name as typed; the names of one school
// key are added up here.
void schoolsRolledUp(Store& store, const ReportFilter& filter, std::map<std::string, SchoolRow>& rows, DnsTally& dns) {
  const Span span = spanOf(filter);
  const SchoolGroups groups(store);
  const auto names = groups.matching(filter);
  const auto from = [&](const char* byDay, const char* timeless) {
    return std::string(" FROM ") + tableFor(span, byDay, timeless) + " t";
  };
  NamesSeen seen;
  {
    Select s(store);
    const std::string where = rollupWhere(filter, s, span, names);
    s.rows(std::string("SELECT t.school, SUM(t.reports), ") + kFailedSum + ", MAX(t.last_received_at)" +
               from("rollup_schools", "rollup_school_totals") + where + " GROUP BY t.school",
           [&](const SqlRow& row) {
             const std::string key = groups.effectiveOf(row[0]);
             SchoolRow& r = rows[key];
             r.schoolKey = key;
             r.reports += toInt(row[1]);
             r.failedProbes += toInt(row[2]);
             r.lastReceivedMs = std::max(r.lastReceivedMs, toInt(row[3]));
             seen[key].emplace_back(groups.ownKey(row[0]), toInt(row[1]), row[0]);
           });
  }
  for (auto& [key, shown] : namesShown(seen)) {
    rows[key].school = std::move(shown.shown);
    rows[key].names = std::move(shown.typed);
  }
  {
    Select s(store);
    const std::string where = rollupWhere(filter, s, span, names);
    s.rows("SELECT t.school, COUNT(DISTINCT t.public_ip)" + from("rollup_public_ips", "rollup_school_public_ips") +
               where + " GROUP BY t.school",
           [&](const SqlRow& row) {
             if (auto it = rows.find(groups.effectiveOf(row[0])); it != rows.end())
               it->second.publicAddresses = toInt(row[1]);
           });
  }
  // A school typed several ways: its addresses are counted once across its names.
  for (const auto& [key, typed] : seen) {
    if (typed.size() < 2) continue;
    std::vector<std::string> own;
    for (const auto& n : typed) own.push_back(std::get<2>(n));
    Select s(store);
    const std::string where = rollupWhere(filter, s, span, own);
    rows[key].publicAddresses =
        s.number("SELECT COUNT(DISTINCT t.public_ip)" + from("rollup_public_ips", "rollup_school_public_ips") + where);
  }
  {
    Select s(store);
    const std::string where = rollupWhere(filter, s, span, names);
    s.rows("SELECT t.school, t.carrier, SUM(t.answers)" + from("rollup_carriers", "rollup_school_carriers") + where +
               " GROUP BY t.school, t.carrier",
           [&](const SqlRow& row) {
             if (auto it = rows.find(groups.effectiveOf(row[0])); it != rows.end())
               it->second.carriers[row[1]] += toInt(row[2]);
           });
  }
  Select s(store);
  const std::string where = rollupWhere(filter, s, span, names);
  s.rows("SELECT t.school, t.configured_dns, SUM(t.reports)" + from("rollup_dns", "rollup_school_dns") + where +
             " GROUP BY t.school, t.configured_dns",
         [&](const SqlRow& row) {
           for (const auto& server : dnsServersOf(row[1])) dns[groups.effectiveOf(row[0])][server] += toInt(row[2]);
         });
}

// The schools table counted over the reports.
void schoolsScanned(Store& store, const ReportFilter& filter, std::map<std::string, SchoolRow>& rows, DnsTally& dns) {
  {
    Select s(store);
    const std::string where = whereOf(filter, s);
    s.rows(std::string("SELECT ") + kEffectiveSchoolKey +
               " AS skey, COUNT(*), COUNT(DISTINCT r.public_ip), COALESCE(SUM(r.probe_failed), 0),"
               " MAX(r.received_at) FROM reports r" +
               where + " GROUP BY skey",
           [&](const SqlRow& row) {
             SchoolRow& r = rows[row[0]];
             r.schoolKey = row[0];
             r.reports = toInt(row[1]);
             r.publicAddresses = toInt(row[2]);
             r.failedProbes = toInt(row[3]);
             r.lastReceivedMs = toInt(row[4]);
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
  Select s(store);
  const std::string where = whereOf(filter, s);
  s.rows(std::string("SELECT ") + kEffectiveSchoolKey + " AS skey, r.configured_dns, COUNT(*) FROM reports r" + where +
             " GROUP BY skey, r.configured_dns",
         [&](const SqlRow& row) {
           for (const auto& server : dnsServersOf(row[1])) dns[row[0]][server] += toInt(row[2]);
         });
}

}  // namespace

Overview overview(Store& store, const ReportFilter& filter, std::int64_t utcOffsetMinutes, ReadPath path) {
  // The chart's days are the viewer's, so its rollups are by quarter hour
  // (all schools) and by hour (per school); a zone offset they do not
  // divide is counted from the reports.
  if (const auto chart = chartTime(filter, utcOffsetMinutes); chart && rollupsAnswer(filter, path))
    return overviewRolledUp(store, filter, utcOffsetMinutes, *chart);
  return overviewScanned(store, filter, utcOffsetMinutes);
}

std::vector<SchoolRow> schools(Store& store, const ReportFilter& filter, ReadPath path) {
  std::map<std::string, SchoolRow> rows;
  DnsTally dns;
  if (rollupsAnswer(filter, path)) schoolsRolledUp(store, filter, rows, dns);
  else schoolsScanned(store, filter, rows, dns);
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

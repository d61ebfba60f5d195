// The survey views: egress (do DNS and traffic leave through the same
// carrier), resolvers, failures and the trend. Each reads the rollups when
// they answer the filter and the zone, else counts over the reports; the
// rows from either go through the same accumulators below.
#include <algorithm>

#include "dashboard/aliases.h"
#include "dashboard/school_groups.h"

namespace collector {
namespace {

// Reports that are not derived yet count as unknown: NULL reads as "".
const char* const kMatchColumn = "COALESCE(r.egress_match, '')";

using ResolverRows = std::map<std::pair<std::string, std::string>, ResolverRow>;  // (school key, server)
using TrendDays = std::map<std::int64_t, TrendDay>;

void addEgress(EgressCounts& counts, const std::string& match, std::int64_t n) {
  if (match == "yes") counts.match += n;
  else if (match == "no") counts.mismatch += n;
  else counts.unknown += n;
}

// What the rollups and the reports give the views, the same from either:
// rows of (school key, server, outcome, reports) and (school key, server,
// carrier, answers) for the resolvers; (day, outcome, reports) in day order
// for the failures chart; (day, verdict, reports) and (day, carrier,
// answers) for the trend.
void addResolverReports(ResolverRows& rows, const std::string& key, const SqlRow& row) {
  ResolverRow& r = rows[{key, row[1]}];
  r.schoolKey = key;
  r.probeServer = row[1];
  r.reports += toInt(row[3]);
  r.outcomes[row[2]] += toInt(row[3]);
}

void addResolverAnswers(ResolverRows& rows, const std::string& key, const SqlRow& row) {
  if (auto it = rows.find({key, row[1]}); it != rows.end()) it->second.carriers[row[2]] += toInt(row[3]);
}

void addFailureDay(FailureView& v, const SqlRow& row) {
  const std::int64_t day = toInt(row[0]);
  if (v.perDay.empty() || v.perDay.back().first != day) v.perDay.emplace_back(day, OutcomeCounts{});
  v.perDay.back().second[row[1]] += toInt(row[2]);
}

void addTrendVerdicts(TrendDays& days, const SqlRow& row) {
  TrendDay& d = days[toInt(row[0])];
  d.day = toInt(row[0]);
  d.reports += toInt(row[2]);
  addEgress(d.counts, row[1], toInt(row[2]));
}

void addTrendCarriers(TrendDays& days, const SqlRow& row) {
  if (auto it = days.find(toInt(row[0])); it != days.end()) it->second.carriers[row[1]] += toInt(row[2]);
}

std::map<std::string, EgressCounts> egressCountsRolledUp(Store& store, const ReportFilter& filter,
                                                         const SchoolGroups& groups) {
  const Span span = spanOf(filter);
  Select s(store);
  const std::string where = rollupWhere(filter, s, span, groups.matching(filter));
  std::map<std::string, EgressCounts> out;
  s.rows(std::string("SELECT t.school, t.egress_match, SUM(t.reports) FROM ") +
             tableFor(span, "rollup_egress", "rollup_school_egress") + " t" + where + " GROUP BY t.school, t.egress_match",
         [&](const SqlRow& row) { addEgress(out[groups.effectiveOf(row[0])], row[1], toInt(row[2])); });
  return out;
}

void resolverRowsScanned(Store& store, const ViewFilter& filter, ResolverRows& rows) {
  {
    Select s(store);
    const std::string where = whereOf(reportFilterOf(filter), s);
    s.rows(std::string("SELECT ") + kEffectiveSchoolKey +
               ", COALESCE(r.probe_server, ''), COALESCE(r.probe_outcome, ''), COUNT(*) FROM reports r" + where +
               " GROUP BY 1, 2, 3",
           [&](const SqlRow& row) { addResolverReports(rows, row[0], row); });
  }
  Select s(store);
  const std::string where = whereOf(reportFilterOf(filter), s);
  s.rows(std::string("SELECT ") + kEffectiveSchoolKey +
             ", COALESCE(r.probe_server, ''), a.carrier, COUNT(*) FROM reports r"
             " JOIN probe_answers a ON a.report_id = r.id" +
             where + " GROUP BY 1, 2, 3",
         [&](const SqlRow& row) { addResolverAnswers(rows, row[0], row); });
}

void trendScanned(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes, TrendDays& days) {
  {
    Select s(store);
    const std::string shift = s.bind(utcOffsetMinutes * 60000);
    const std::string where = whereOf(reportFilterOf(filter), s);
    s.rows("SELECT " + reportDay(shift) + ", " + kMatchColumn + ", COUNT(*) FROM reports r" + where + " GROUP BY 1, 2",
           [&](const SqlRow& row) { addTrendVerdicts(days, row); });
  }
  Select s(store);
  const std::string shift = s.bind(utcOffsetMinutes * 60000);
  const std::string where = whereOf(reportFilterOf(filter), s);
  s.rows("SELECT " + reportDay(shift) + ", a.carrier, COUNT(*) FROM reports r JOIN probe_answers a ON a.report_id = r.id" +
             where + " GROUP BY 1, 2",
         [&](const SqlRow& row) { addTrendCarriers(days, row); });
}

}  // namespace

EgressView egressView(Store& store, const ViewFilter& filter, ReadPath path) {
  EgressView v;
  const auto addPublic = [&](const SqlRow& row) {
    v.publicCarriers[row[0]] += toInt(row[2]);
    addEgress(v.counts, row[1], toInt(row[2]));
  };
  const ReportFilter f = reportFilterOf(filter);
  if (rollupsAnswer(f, path)) {
    const Span span = spanOf(f);
    const auto names = SchoolGroups(store).matching(f);
    {
      // Each report counts once per label among its answers, as below.
      Select s(store);
      const std::string where = rollupWhere(f, s, span, names);
      s.rows(std::string("SELECT t.carrier, t.public_carrier, SUM(t.reports) FROM ") +
                 tableFor(span, "rollup_egress_answers", "rollup_school_egress_answers") + " t" + where +
                 " GROUP BY t.carrier, t.public_carrier",
             [&](const SqlRow& row) { v.matrix[{row[0], row[1]}] = toInt(row[2]); });
    }
    Select s(store);
    const std::string where = rollupWhere(f, s, span, names);
    s.rows(std::string("SELECT t.public_carrier, t.egress_match, SUM(t.reports) FROM ") +
               tableFor(span, "rollup_egress", "rollup_school_egress") + " t" + where +
               " GROUP BY t.public_carrier, t.egress_match",
           addPublic);
    return v;
  }
  {
    Select s(store);
    const std::string where = whereOf(f, s);
    s.rows("SELECT a.carrier, COALESCE(r.public_carrier, '未知'), COUNT(DISTINCT r.id) FROM reports r"
           " JOIN probe_answers a ON a.report_id = r.id" +
               where + " GROUP BY 1, 2",
           [&](const SqlRow& row) { v.matrix[{row[0], row[1]}] = toInt(row[2]); });
  }
  Select s(store);
  const std::string where = whereOf(f, s);
  s.rows(std::string("SELECT COALESCE(r.public_carrier, '未知'), ") + kMatchColumn + ", COUNT(*) FROM reports r" +
             where + " GROUP BY 1, 2",
         addPublic);
  return v;
}

std::map<std::string, EgressCounts> egressCountsBySchool(Store& store, const ReportFilter& filter, ReadPath path) {
  if (rollupsAnswer(filter, path)) return egressCountsRolledUp(store, filter, SchoolGroups(store));
  std::map<std::string, EgressCounts> out;
  Select s(store);
  const std::string where = whereOf(filter, s);
  s.rows(std::string("SELECT ") + kEffectiveSchoolKey + ", " + kMatchColumn + ", COUNT(*) FROM reports r" + where +
             " GROUP BY 1, 2",
         [&](const SqlRow& row) { addEgress(out[row[0]], row[1], toInt(row[2])); });
  return out;
}

std::vector<SchoolEgress> egressBySchool(Store& store, const ViewFilter& filter, ReadPath path) {
  std::map<std::string, SchoolEgress> rows;
  const ReportFilter f = reportFilterOf(filter);
  std::map<std::string, EgressCounts> egress;
  if (rollupsAnswer(f, path)) {
    const SchoolGroups groups(store);
    for (auto& [key, named] : groupNames(namesRolledUp(store, groups, f, spanOf(f), groups.matching(f))))
      rows[key] = {key, named.first, named.second, {}};
    egress = egressCountsRolledUp(store, f, groups);
  } else {
    for (auto& [key, named] : groupNames(schoolNames(store, f))) rows[key] = {key, named.first, named.second, {}};
    egress = egressCountsBySchool(store, f, ReadPath::reports);
  }
  for (const auto& [key, counts] : egress)
    if (auto it = rows.find(key); it != rows.end()) it->second.counts = counts;
  std::vector<SchoolEgress> out;
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.reports > b.reports; });
  return out;
}

std::vector<ResolverRow> resolverRows(Store& store, const ViewFilter& filter, ReadPath path) {
  ResolverRows rows;
  std::map<std::string, std::pair<std::string, std::int64_t>> names;
  if (const ReportFilter f = reportFilterOf(filter); rollupsAnswer(f, path)) {
    const Span span = spanOf(f);
    const SchoolGroups groups(store);
    const auto selected = groups.matching(f);
    names = groupNames(namesRolledUp(store, groups, f, span, selected));
    {
      Select s(store);
      const std::string where = rollupWhere(f, s, span, selected);
      s.rows(std::string("SELECT t.school, t.probe_server, t.probe_detail, SUM(t.reports) FROM ") +
                 tableFor(span, "rollup_resolvers", "rollup_school_resolvers") + " t" + where +
                 " GROUP BY t.school, t.probe_server, t.probe_detail",
             [&](const SqlRow& row) { addResolverReports(rows, groups.effectiveOf(row[0]), row); });
    }
    Select s(store);
    const std::string where = rollupWhere(f, s, span, selected);
    s.rows(std::string("SELECT t.school, t.probe_server, t.carrier, SUM(t.answers) FROM ") +
               tableFor(span, "rollup_resolver_answers", "rollup_school_resolver_answers") + " t" + where +
               " GROUP BY t.school, t.probe_server, t.carrier",
           [&](const SqlRow& row) { addResolverAnswers(rows, groups.effectiveOf(row[0]), row); });
  } else {
    names = groupNames(schoolNames(store, f));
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
  if (const auto chart = chartTime(f, utcOffsetMinutes); chart && rollupsAnswer(f, path)) {
    const SchoolGroups groups(store);
    const auto selected = groups.matching(f);
    if (!selected || !selected->empty()) {
      Select s(store);
      const std::string shift = s.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(f, s, chart->first, chart->second, selected);
      s.rows("SELECT " + chartDay(chart->first, chart->second, shift) + " AS day, t.probe_detail, SUM(t.reports) FROM " +
                 (selected ? "rollup_school_survey_hours" : "rollup_survey_quarters") + " t" + where +
                 " GROUP BY day, t.probe_detail ORDER BY day",
             [&](const SqlRow& row) { addFailureDay(v, row); });
    }
    v.schools = egressBySchool(store, filter, path);
    const Span span = spanOf(f);
    Select s(store);
    const std::string where = rollupWhere(f, s, span, selected);
    s.rows(std::string("SELECT t.school, t.probe_detail, SUM(t.reports) FROM ") +
               tableFor(span, "rollup_resolvers", "rollup_school_resolvers") + " t" + where +
               " GROUP BY t.school, t.probe_detail",
           [&](const SqlRow& row) { v.bySchool[groups.effectiveOf(row[0])][row[1]] += toInt(row[2]); });
    return v;
  }
  {
    Select s(store);
    const std::string shift = s.bind(utcOffsetMinutes * 60000);
    const std::string where = whereOf(f, s);
    s.rows("SELECT " + reportDay(shift) + ", COALESCE(r.probe_outcome, ''), COUNT(*) FROM reports r" + where +
               " GROUP BY 1, 2 ORDER BY 1",
           [&](const SqlRow& row) { addFailureDay(v, row); });
  }
  v.schools = egressBySchool(store, filter, path);
  Select s(store);
  const std::string where = whereOf(f, s);
  s.rows(std::string("SELECT ") + kEffectiveSchoolKey + ", COALESCE(r.probe_outcome, ''), COUNT(*) FROM reports r" +
             where + " GROUP BY 1, 2",
         [&](const SqlRow& row) { v.bySchool[row[0]][row[1]] += toInt(row[2]); });
  return v;
}

std::vector<TrendDay> trendView(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes, ReadPath path) {
  TrendDays days;
  const ReportFilter f = reportFilterOf(filter);
  const auto chart = chartTime(f, utcOffsetMinutes);
  if (!chart || !rollupsAnswer(f, path)) {
    trendScanned(store, filter, utcOffsetMinutes, days);
  } else if (const auto selected = SchoolGroups(store).matching(f); !selected || !selected->empty()) {
    const auto from = [&](const char* perSchool, const char* all) {
      return std::string(" FROM ") + (selected ? perSchool : all) + " t";
    };
    {
      Select s(store);
      const std::string shift = s.bind(utcOffsetMinutes * 60000);
      const std::string where = rollupWhere(f, s, chart->first, chart->second, selected);
      s.rows("SELECT " + chartDay(chart->first, chart->second, shift) + " AS day, t.egress_match, SUM(t.reports)" +
                 from("rollup_school_survey_hours", "rollup_survey_quarters") + where + " GROUP BY day, t.egress_match",
             [&](const SqlRow& row) { addTrendVerdicts(days, row); });
    }
    Select s(store);
    const std::string shift = s.bind(utcOffsetMinutes * 60000);
    const std::string where = rollupWhere(f, s, chart->first, chart->second, selected);
    s.rows("SELECT " + chartDay(chart->first, chart->second, shift) + " AS day, t.carrier, SUM(t.answers)" +
               from("rollup_school_carrier_hours", "rollup_carrier_quarters") + where + " GROUP BY day, t.carrier",
           [&](const SqlRow& row) { addTrendCarriers(days, row); });
  }
  std::vector<TrendDay> out;
  for (auto& [day, d] : days) out.push_back(std::move(d));
  return out;
}

}  // namespace collector

#include "alerts/detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "carrier_prefixes.h"
#include "ingest/school_name.h"
#include "store/rollups.h"

namespace collector {
namespace {

// Placeholders in the store's dialect, numbered as they are bound: bind
// them into variables in the order they appear, as the operands of one
// expression are evaluated in no fixed order.
class Params {
 public:
  explicit Params(Dialect dialect) : dialect_(dialect) {}
  std::string bind(std::int64_t value) {
    values_.emplace_back(value);
    return dialect_ == Dialect::sqlite ? "?" : "$" + std::to_string(values_.size());
  }
  const std::vector<SqlValue>& values() const { return values_; }

 private:
  Dialect dialect_;
  std::vector<SqlValue> values_;
};

std::int64_t toInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

bool knownCarrier(const std::string& label) {
  return std::any_of(netcheck::kCarrierLists.begin(), netcheck::kCarrierLists.end(),
                     [&](const auto& list) { return list.label == label; });
}

// What one window holds for one scope.
struct Tally {
  std::int64_t reports = 0;
  std::int64_t detailed = 0;  // reports with a probe outcome worked out
  std::int64_t failed = 0;
  std::int64_t match = 0;
  std::int64_t mismatch = 0;
  std::map<std::string, std::int64_t> answers;  // known carriers only
};

struct Scope {
  Tally windows[2];  // baseline, recent
};

void addOutcome(Tally& t, const std::string& detail, std::int64_t n) {
  t.reports += n;
  if (detail.empty()) return;
  t.detailed += n;
  if (detail != "ok") t.failed += n;
}

std::string shareText(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", share);
  return text;
}

// The carrier with the most answers (the first label on a tie), and its share.
std::optional<std::pair<std::string, double>> leader(const Tally& t) {
  std::int64_t total = 0;
  const std::pair<const std::string, std::int64_t>* best = nullptr;
  for (const auto& entry : t.answers) {
    total += entry.second;
    if (!best || entry.second > best->second) best = &entry;
  }
  if (!best || total == 0) return std::nullopt;
  return std::pair{best->first, double(best->second) / double(total)};
}

double shareOf(const Tally& t, const std::string& carrier) {
  std::int64_t total = 0;
  for (const auto& [label, n] : t.answers) total += n;
  const auto it = t.answers.find(carrier);
  return total == 0 || it == t.answers.end() ? 0.0 : double(it->second) / double(total);
}

// The findings of one scope: the shares that both windows can give, and the
// leading carrier.
void judge(const Scope& s, Finding base, const AlertSettings& settings, bool withMismatch, std::vector<Finding>& out) {
  const Tally& before = s.windows[0];
  const Tally& after = s.windows[1];
  const double threshold = double(settings.thresholdPoints) / 100.0;
  const auto share = [&](const char* kind, std::int64_t partBefore, std::int64_t wholeBefore, std::int64_t partAfter,
                         std::int64_t wholeAfter) {
    if (wholeBefore == 0 && wholeAfter == 0) return;
    Finding f = base;
    f.kind = kind;
    f.beforeReports = wholeBefore;
    f.afterReports = wholeAfter;
    f.recentEnough = wholeAfter >= settings.minReports;
    f.enough = f.recentEnough && wholeBefore >= settings.minReports;
    const double b = wholeBefore ? double(partBefore) / double(wholeBefore) : 0.0;
    const double a = wholeAfter ? double(partAfter) / double(wholeAfter) : 0.0;
    f.before = shareText(b);
    f.after = shareText(a);
    // Compared as the texts round them, so a message never says a move
    // smaller than the threshold is one.
    f.moved = f.enough && std::fabs(figureValue(f.after).share - figureValue(f.before).share) + 1e-9 >= threshold;
    out.push_back(std::move(f));
  };
  // The mismatch share counts the reports where both carriers are known.
  if (withMismatch)
    share(kKindMismatch, before.mismatch, before.match + before.mismatch, after.mismatch, after.match + after.mismatch);
  share(kKindFailure, before.failed, before.detailed, after.failed, after.detailed);
  const auto led = leader(before);
  const auto leads = leader(after);
  if (led || leads) {
    Finding f = base;
    f.kind = kKindCarrier;
    f.beforeReports = before.reports;
    f.afterReports = after.reports;
    f.recentEnough = leads && after.reports >= settings.minReports;
    f.enough = f.recentEnough && led && before.reports >= settings.minReports;
    f.before = led ? led->first + "|" + shareText(led->second) : "";
    f.after = leads ? leads->first + "|" + shareText(leads->second) : "";
    // A different carrier leads, and not by a hair: the new leader gained
    // at least the threshold.
    f.moved = f.enough && led->first != leads->first &&
              shareOf(after, leads->first) - shareOf(before, leads->first) + 1e-9 >= threshold;
    out.push_back(std::move(f));
  }
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string Finding::key() const { return kind + "\x1f" + schoolKey + "\x1f" + probeServer; }

FigureValue figureValue(const std::string& text) {
  FigureValue v;
  const auto bar = text.rfind('|');
  if (bar != std::string::npos) v.carrier = text.substr(0, bar);
  const std::string number = bar == std::string::npos ? text : text.substr(bar + 1);
  v.share = number.empty() ? 0.0 : std::strtod(number.c_str(), nullptr);
  return v;
}

bool hasRecovered(const Finding& now, const std::string& raisedBefore, std::int64_t thresholdPoints) {
  if (!now.recentEnough) return false;
  const FigureValue then = figureValue(raisedBefore);
  const FigureValue current = figureValue(now.after);
  if (now.kind == kKindCarrier) return current.carrier == then.carrier;
  return std::fabs(current.share - then.share) < double(thresholdPoints) / 200.0;
}

std::vector<Finding> measureChanges(Store& store, const AlertSettings& settings, std::int64_t nowMs) {
  // Names as typed -> group key, merges applied (as the dashboard groups).
  std::map<std::string, std::string> merged;
  store.query("SELECT alias_key, school_key FROM school_aliases", {},
              [&](const SqlRow& row) { merged[row[0]] = row[1]; });
  std::map<std::string, std::string> groupOf;
  const auto group = [&](const std::string& name) -> const std::string& {
    auto it = groupOf.find(name);
    if (it != groupOf.end()) return it->second;
    std::string key = schoolKey(name);
    if (const auto m = merged.find(key); m != merged.end()) key = m->second;
    return groupOf.emplace(name, std::move(key)).first->second;
  };
  std::map<std::string, std::map<std::string, std::int64_t>> namesOf;  // group -> name -> reports
  std::map<std::string, Scope> schools;
  std::map<std::pair<std::string, std::string>, Scope> servers;

  // A school's recent window is the last windowHours hours, the current one
  // included, from the hourly tallies; its baseline the baselineDays whole
  // UTC days before the day the window starts in, from the daily ones, so a
  // check reads a day's tallies once rather than 24 hours of them. The
  // hourly tables are keyed by school first: they are read school by school
  // (the join), each a short range of its key.
  const std::int64_t nowHour = floorDiv(nowMs, kRollupHourMs);
  const std::int64_t recentHour = nowHour - settings.windowHours + 1;
  const std::int64_t schoolBaselineEnd = floorDiv(recentHour * kRollupHourMs, kRollupDayMs);  // exclusive
  const std::int64_t schoolBaselineDay = schoolBaselineEnd - settings.baselineDays;
  const std::string everySchool = " FROM (SELECT DISTINCT school FROM rollup_school_totals) s JOIN ";
  const auto recentRows = [&](const char* columns, const char* table, const char* groups,
                              const std::function<void(const SqlRow&)>& row) {
    Params p(store.dialect());
    const std::string from = p.bind(recentHour);
    const std::string to = p.bind(nowHour);
    store.query(std::string("SELECT t.school, ") + columns + everySchool + table + " t ON t.school = s.school" +
                    " WHERE t.hour >= " + from + " AND t.hour <= " + to + " GROUP BY " + groups,
                p.values(), row);
  };
  const auto baselineRows = [&](const char* columns, const char* table, const char* groups,
                                const std::function<void(const SqlRow&)>& row) {
    Params p(store.dialect());
    const std::string from = p.bind(schoolBaselineDay);
    const std::string to = p.bind(schoolBaselineEnd);
    store.query(std::string("SELECT t.school, ") + columns + " FROM " + table + " t WHERE t.day >= " + from +
                    " AND t.day < " + to + " GROUP BY " + groups,
                p.values(), row);
  };
  const auto addVerdict = [](Tally& t, const std::string& verdict, std::int64_t n) {
    if (verdict == "yes") t.match += n;
    if (verdict == "no") t.mismatch += n;
  };
  recentRows("t.probe_detail, t.egress_match, SUM(t.reports)", "rollup_school_survey_hours", "1, 2, 3",
             [&](const SqlRow& row) {
               const std::string& key = group(row[0]);
               const std::int64_t n = toInt(row[3]);
               namesOf[key][row[0]] += n;
               Tally& t = schools[key].windows[1];
               addOutcome(t, row[1], n);
               addVerdict(t, row[2], n);
             });
  recentRows("t.carrier, SUM(t.answers)", "rollup_school_carrier_hours", "1, 2", [&](const SqlRow& row) {
    if (knownCarrier(row[1])) schools[group(row[0])].windows[1].answers[row[1]] += toInt(row[2]);
  });
  // The daily tallies: outcomes (summed over the probe servers), verdicts,
  // answers.
  baselineRows("t.probe_detail, SUM(t.reports)", "rollup_resolvers", "1, 2", [&](const SqlRow& row) {
    const std::string& key = group(row[0]);
    const std::int64_t n = toInt(row[2]);
    namesOf[key][row[0]] += n;
    addOutcome(schools[key].windows[0], row[1], n);
  });
  baselineRows("t.egress_match, SUM(t.reports)", "rollup_egress", "1, 2", [&](const SqlRow& row) {
    addVerdict(schools[group(row[0])].windows[0], row[1], toInt(row[2]));
  });
  baselineRows("t.carrier, SUM(t.answers)", "rollup_carriers", "1, 2", [&](const SqlRow& row) {
    if (knownCarrier(row[1])) schools[group(row[0])].windows[0].answers[row[1]] += toInt(row[2]);
  });
  // The per-server figures have UTC days only: the recent window is the
  // whole days that cover windowHours, today included.
  const std::int64_t nowDay = floorDiv(nowMs, kRollupDayMs);
  const std::int64_t recentDay = nowDay - (settings.windowHours + 23) / 24 + 1;
  const std::int64_t baselineDay = recentDay - settings.baselineDays;
  {
    Params p(store.dialect());
    const std::string a = p.bind(recentDay);
    const std::string b = p.bind(baselineDay);
    const std::string c = p.bind(nowDay);
    const std::string sql = "SELECT t.school, t.probe_server, CASE WHEN t.day >= " + a +
                            " THEN 1 ELSE 0 END, t.probe_detail, SUM(t.reports) FROM rollup_resolvers t"
                            " WHERE t.day >= " + b + " AND t.day <= " + c +
                            " GROUP BY 1, 2, 3, 4";
    store.query(sql, p.values(), [&](const SqlRow& row) {
      if (row[1].empty()) return;
      addOutcome(servers[{group(row[0]), row[1]}].windows[row[2] == "1"], row[3], toInt(row[4]));
    });
  }
  {
    Params p(store.dialect());
    const std::string a = p.bind(recentDay);
    const std::string b = p.bind(baselineDay);
    const std::string c = p.bind(nowDay);
    const std::string sql = "SELECT t.school, t.probe_server, CASE WHEN t.day >= " + a +
                            " THEN 1 ELSE 0 END, t.carrier, SUM(t.answers) FROM rollup_resolver_answers t"
                            " WHERE t.day >= " + b + " AND t.day <= " + c +
                            " GROUP BY 1, 2, 3, 4";
    store.query(sql, p.values(), [&](const SqlRow& row) {
      if (row[1].empty() || !knownCarrier(row[3])) return;
      const auto it = servers.find({group(row[0]), row[1]});
      if (it != servers.end()) it->second.windows[row[2] == "1"].answers[row[3]] += toInt(row[4]);
    });
  }

  const auto shownName = [&](const std::string& key) {
    const auto& names = namesOf[key];
    const auto best = std::max_element(names.begin(), names.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return best == names.end() ? key : best->first;
  };
  std::vector<Finding> out;
  for (const auto& [key, scope] : schools) {
    Finding base;
    base.schoolKey = key;
    base.school = shownName(key);
    base.baselineFrom = schoolBaselineDay * kRollupDayMs;
    base.baselineTo = schoolBaselineEnd * kRollupDayMs;
    base.windowFrom = recentHour * kRollupHourMs;
    base.windowTo = nowMs;
    judge(scope, base, settings, true, out);
  }
  // A school that probes through one server says it all as a school; the
  // servers are told apart only where there are several to tell apart.
  std::map<std::string, int> busyServers;
  for (const auto& [scope, s] : servers)
    if (s.windows[1].reports >= settings.minReports) ++busyServers[scope.first];
  for (const auto& [scope, s] : servers) {
    if (busyServers[scope.first] < 2) continue;
    Finding base;
    base.schoolKey = scope.first;
    base.school = shownName(scope.first);
    base.probeServer = scope.second;
    base.baselineFrom = baselineDay * kRollupDayMs;
    base.baselineTo = recentDay * kRollupDayMs;
    base.windowFrom = recentDay * kRollupDayMs;
    base.windowTo = nowMs;
    judge(s, base, settings, false, out);
  }
  return out;
}

}  // namespace collector

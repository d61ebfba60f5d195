#include "store/rollups.h"

#include <algorithm>
#include <set>

namespace collector {
namespace {

// A table of the rollups: its key columns, the counts added up, and the
// column that keeps the latest time.
struct Table {
  const char* name;
  std::vector<std::string> keys;
  std::vector<std::string> sums;
  std::string latest;  // empty: none
};

// Placeholders for rows × width values, from number first + 1 on.
std::string valueRows(Dialect dialect, std::size_t rows, std::size_t width) {
  std::string out;
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    out += r ? ",(" : "(";
    for (std::size_t c = 0; c < width; ++c) {
      if (c) out += ',';
      out += dialect == Dialect::sqlite ? "?" : "$" + std::to_string(++n);
    }
    out += ')';
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// INSERT ... ON CONFLICT DO UPDATE adding the counts, for `rows` rows; both
// dialects spell it alike except for the larger-of-two function.
std::string upsertSql(Dialect dialect, const Table& t, std::size_t rows) {
  std::vector<std::string> columns = t.keys;
  columns.insert(columns.end(), t.sums.begin(), t.sums.end());
  std::string set;
  for (const auto& s : t.sums) set += (set.empty() ? "" : ", ") + s + " = " + t.name + "." + s + " + excluded." + s;
  if (!t.latest.empty()) {
    columns.push_back(t.latest);
    set += ", " + t.latest + " = " + (dialect == Dialect::sqlite ? "max(" : "GREATEST(") + t.name + "." + t.latest +
           ", excluded." + t.latest + ")";
  }
  return std::string("INSERT INTO ") + t.name + " (" + joined(columns) + ") VALUES " +
         valueRows(dialect, rows, columns.size()) + " ON CONFLICT (" + joined(t.keys) + ") DO UPDATE SET " + set;
}

// Spelled as comparisons with the columns, so PostgreSQL gives the values
// the columns' types.
std::string removeEmptySql(Dialect dialect, const Table& t, std::size_t rows) {
  std::string any;
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    any += r ? " OR (" : "(";
    for (std::size_t k = 0; k < t.keys.size(); ++k)
      any += (k ? " AND " : "") + t.keys[k] + " = " + (dialect == Dialect::sqlite ? "?" : "$" + std::to_string(++n));
    any += ')';
  }
  return std::string("DELETE FROM ") + t.name + " WHERE reports <= 0 AND (" + any + ")";
}

}  // namespace

const char* probeOutcomeOf(bool probeFailed) { return probeFailed ? "failed" : "ok"; }

RollupSource rollupSourceOf(const NewReport& report) {
  RollupSource s;
  s.receivedAtMs = report.receivedAtMs;
  s.school = report.fields.values[0];
  s.publicIp = report.fields.values[2];
  s.configuredDns = report.fields.values[3];
  s.probeFailed = report.fields.probe.failed;
  for (const auto& a : report.fields.probe.answers) s.carriers.push_back(a.carrier);
  return s;
}

void RollupDelta::add(const RollupSource& r, int sign) {
  // received_at is never negative, so division is the floor.
  const std::int64_t day = r.receivedAtMs / kRollupDayMs;
  const std::string outcome = probeOutcomeOf(r.probeFailed);
  const auto bump = [&](Count& c) {
    c.reports += sign;
    c.last = std::max(c.last, r.receivedAtMs);
  };
  bump(quarters_[{r.receivedAtMs / kRollupQuarterMs, outcome}]);
  bump(schools_[{day, r.school, outcome}]);
  bump(publicIps_[{day, r.school, r.publicIp, outcome}]);
  bump(dns_[{day, r.school, r.configuredDns, outcome}]);
  std::map<std::string, std::int64_t> answers;
  for (const auto& c : r.carriers) ++answers[c];
  for (const auto& [carrier, n] : answers) {
    Count& c = carriers_[{day, r.school, carrier, outcome}];
    bump(c);
    c.answers += sign * n;
  }
}

std::vector<SqlChange> RollupDelta::statements(Dialect d, std::size_t rowsPerStatement) const {
  std::vector<SqlChange> out;
  const Table quarters{"rollup_quarters", {"quarter", "probe_outcome"}, {"reports"}, ""};
  const Table schools{"rollup_schools", {"day", "school", "probe_outcome"}, {"reports"}, "last_received_at"};
  const Table carriers{"rollup_carriers", {"day", "school", "carrier", "probe_outcome"}, {"reports", "answers"}, ""};
  const Table publicIps{"rollup_public_ips", {"day", "school", "public_ip", "probe_outcome"}, {"reports"}, ""};
  const Table dns{"rollup_dns", {"day", "school", "configured_dns", "probe_outcome"}, {"reports"}, ""};
  const auto batched = [&](const Table& t, const std::vector<std::vector<SqlValue>>& rows, bool upsert) {
    for (std::size_t first = 0; first < rows.size(); first += rowsPerStatement) {
      const std::size_t n = std::min(rowsPerStatement, rows.size() - first);
      SqlChange change{upsert ? upsertSql(d, t, n) : removeEmptySql(d, t, n), {}};
      for (std::size_t r = first; r < first + n; ++r)
        change.params.insert(change.params.end(), rows[r].begin(), rows[r].end());
      out.push_back(std::move(change));
    }
  };
  // The rows of one map: its key parts, then what `counts` makes of the count.
  const auto rowsOf = [](const auto& map, auto counts, bool emptiedOnly) {
    std::vector<std::vector<SqlValue>> rows;
    for (const auto& [key, count] : map) {
      if (emptiedOnly ? count.reports >= 0 : (count.reports == 0 && count.answers == 0)) continue;
      std::vector<SqlValue> row;
      std::apply([&](const auto&... part) { (row.push_back(SqlValue(part)), ...); }, key);
      if (!emptiedOnly) counts(row, count);
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto reportsOnly = [](std::vector<SqlValue>& row, const Count& c) { row.push_back(c.reports); };
  // A subtraction never creates a row: the report it takes away was counted
  // when it was stored, so the row is there.
  batched(quarters, rowsOf(quarters_, reportsOnly, false), true);
  batched(schools, rowsOf(schools_, [](std::vector<SqlValue>& row, const Count& c) {
            row.push_back(c.reports);
            row.push_back(c.last);
          }, false), true);
  batched(carriers, rowsOf(carriers_, [](std::vector<SqlValue>& row, const Count& c) {
            row.push_back(c.reports);
            row.push_back(c.answers);
          }, false), true);
  batched(publicIps, rowsOf(publicIps_, reportsOnly, false), true);
  batched(dns, rowsOf(dns_, reportsOnly, false), true);
  // Rows that a deletion may have emptied.
  batched(quarters, rowsOf(quarters_, reportsOnly, true), false);
  batched(schools, rowsOf(schools_, reportsOnly, true), false);
  batched(carriers, rowsOf(carriers_, reportsOnly, true), false);
  batched(publicIps, rowsOf(publicIps_, reportsOnly, true), false);
  batched(dns, rowsOf(dns_, reportsOnly, true), false);
  return out;
}

}  // namespace collector

#pragma once
// The tallies behind the dashboard's views (the rollup_* tables), changed in
// the same transaction as the reports they count. A batch's changes are summed
// here first and written in key order, so two collectors writing to one
// PostgreSQL take the row locks of shared rows in the same order and never
// deadlock on them.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store/store.h"

namespace collector {

inline constexpr std::int64_t kRollupDayMs = 86'400'000;
inline constexpr std::int64_t kRollupQuarterMs = 900'000;

// What the rollups need of one report.
struct RollupSource {
  std::int64_t receivedAtMs = 0;
  std::string school;
  std::string publicIp;
  std::string configuredDns;
  bool probeFailed = false;
  std::vector<std::string> carriers;  // one per answer, repeats kept
};

RollupSource rollupSourceOf(const NewReport& report);
// The value of the probe_outcome column for a report.
const char* probeOutcomeOf(bool probeFailed);

// One statement for the writer to run, with its values in order.
struct SqlChange {
  std::string sql;
  std::vector<SqlValue> params;
};

class RollupDelta {
 public:
  // sign +1 for a stored report, -1 for a deleted one.
  void add(const RollupSource& report, int sign);
  bool empty() const { return quarters_.empty() && schools_.empty(); }
  // Upserts in key order, then the removal of rows that reached zero, each
  // statement covering up to rowsPerStatement rows of one table: one row
  // each suits SQLite (in process, statements prepared once), many rows
  // each PostgreSQL (one round trip per table instead of one per row).
  std::vector<SqlChange> statements(Dialect dialect, std::size_t rowsPerStatement) const;

 private:
  struct Count {
    std::int64_t reports = 0;
    std::int64_t answers = 0;
    std::int64_t last = 0;  // latest received_at among the added reports
  };
  std::map<std::tuple<std::int64_t, std::string>, Count> quarters_;
  std::map<std::tuple<std::int64_t, std::string, std::string>, Count> schools_;
  std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, Count> carriers_;
  std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, Count> publicIps_;
  std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, Count> dns_;
};

}  // namespace collector

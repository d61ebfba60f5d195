#pragma once
// The tallies behind the dashboard's views (the rollup_* tables), changed in
// the same transaction as the reports they count. A batch's changes are summed
// here first and written in key order, so two collectors writing to one
// PostgreSQL take the row locks of shared rows in the same order and never
// deadlock on them.
//
// Two families: by UTC day (and quarter or hour for the per-day chart), which
// answer time filters of whole days, and the same tallies without a time,
// which answer the views without one (the dashboard's first screens) from a
// few rows per school whatever the store's age.
//
// Most tallies count only what the reports themselves say. Those of the
// survey views (egress, resolvers, failures, trend) count by the derived
// columns, and the carrier and verdict follow the prefix lists: whatever
// changes those columns of stored reports (relabelReports) rebuilds the
// rollups.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace collector {

inline constexpr std::int64_t kRollupDayMs = 86'400'000;
inline constexpr std::int64_t kRollupHourMs = 3'600'000;
inline constexpr std::int64_t kRollupQuarterMs = 900'000;

// What the rollups need of one report.
struct RollupSource {
  std::int64_t receivedAtMs = 0;
  std::string school;
  std::string publicIp;
  std::string configuredDns;
  std::string outcome;                // rollupOutcomeOf
  std::vector<std::string> carriers;  // one per answer, repeats kept
  // The derived columns (NULL in SQL reads as 未知 or "").
  std::string publicCarrier;
  std::string egressMatch;
  std::string probeServer;
  std::string probeDetail;  // probe_outcome: "ok", "timeout", ...
};

// The two dimensions that may be computed differently later (a finer probe
// outcome, a normalised school key): each is decided here once, in C++ for
// the reports being written and in SQL (over the reports table as `r`) for a
// rebuild; the two must agree.
std::string rollupOutcomeOf(const NewReport& report);
std::string rollupOutcomeSql();
std::string rollupSchoolOf(const NewReport& report);
std::string rollupSchoolSql();

RollupSource rollupSourceOf(const NewReport& report);

// One statement for the writer to run, with its values in order.
struct SqlChange {
  std::string sql;
  std::vector<SqlValue> params;
  bool sameText = false;  // the text is the same every time: worth preparing once
};

// Up to a limit of the oldest reports received before a time (bound in that
// order), as id and then the columns rollupSourceOfRow reads, for retention
// to take out of the rollups what it deletes.
std::string oldestReportsSql(Dialect dialect);
// The RollupSource of such a row from column `first` on, all but carriers.
RollupSource rollupSourceOfRow(const SqlRow& row, std::size_t first);

// The migration step that brought a rollup table: 1 "rollups", 2 "egress",
// 3 "survey".
using RollupStep = int;

// Every rollup table, in the order their rows are locked.
std::vector<std::string> rollupTables();
// Recomputes the rollups from the reports (those of one migration step, or
// all): a delete and an INSERT ... SELECT per table, to be run in one
// transaction.
std::vector<std::string> rebuildRollupsSql(Dialect dialect, std::optional<RollupStep> step = std::nullopt);
// The tables of one migration step, for the schema.
std::string rollupTablesSql(RollupStep step);
// SQLite: every rollup table made again WITHOUT ROWID, its rows kept.
std::string rollupTablesWithoutRowidSql();

// A sum of tallies. Worked out where the reports are read (the network
// threads, the import's checking threads) and merged on the writer thread,
// which then only adds up small sums and runs the statements.
class RollupDelta {
 public:
  // sign +1 for a stored report, -1 for a deleted one.
  void add(const RollupSource& report, int sign);
  // Adds other's tallies to these, taking its rows over where these have
  // none (no copy, no allocation); other is left empty.
  void merge(RollupDelta&& other);
  // Empties the sum for the next batch's while keeping the rows it counted
  // in, at nought, so that a batch like it finds its rows there and
  // allocates nothing. Rows that stayed at nought since the last emptying
  // go, so what is kept never outgrows one batch's rows. A row at nought
  // counts for nothing (statements, encode, empty).
  void emptyKeepingRows();
  // The sum of parts (taken), table by table: large ones (an import block's)
  // on several threads at once.
  static RollupDelta sum(std::vector<RollupDelta> parts);
  bool empty() const;
  // The tallies as bytes, to be kept in the database until they are added
  // to the rollups, and those bytes added back to these: false, with these
  // unchanged, when they are not tallies this version wrote.
  std::string encode() const;
  bool addEncoded(std::string_view bytes);
  // Upserts in key order, then the removal of rows that reached zero, each
  // statement covering up to rowsPerStatement rows of one table. On SQLite
  // the statements are prepared once and kept, so a table's rows go in
  // statements of rowsPerStatement, a quarter of that, and so on down to one
  // row: a handful of texts. On PostgreSQL a table's upserts go in one
  // statement, the same text whatever the rows, which take one array per
  // column; its removals go rowsPerStatement rows to a statement.
  std::vector<SqlChange> statements(Dialect dialect, std::size_t rowsPerStatement) const;

 private:
  struct Count {
    std::int64_t reports = 0;
    std::int64_t answers = 0;
    std::int64_t last = 0;  // latest received_at among the added reports
    void add(const Count& other) {
      reports += other.reports;
      answers += other.answers;
      last = std::max(last, other.last);
    }
    // Whether the row changes anything (one kept at nought does not).
    bool counts() const { return reports != 0 || answers != 0; }
  };
  // A row's table and key in one string (see appendTime in rollups.cpp): one
  // allocation per row instead of a vector of values, and its bytes sort as
  // the table order and then the key's values would.
  using Rows = std::unordered_map<std::string, Count>;
  static void mergeRows(Rows& into, Rows& from);
  // The rows held, those at nought included: for sizing the work on them.
  std::size_t size() const;
  // The rows of each table, in the order of rollupTables(); empty until a
  // row is added, so that an empty delta costs nothing.
  std::vector<Rows> tables_;
  std::string scratch_;  // the key being built, reused
};

// Part of an import transaction (Store::importParts): complete rows that
// carry their own ids, and the tallies of all of them.
struct ImportPart {
  std::vector<ImportedReport> reports;
  RollupDelta tallies;
};

// SQLite only: the first and last report id of each UTC day, so a list under
// a time filter walks the ids of those days only. A bound, not a count:
// retention leaves it wider than the reports, which costs nothing.
class IdDays {
 public:
  void add(std::int64_t receivedAtMs, std::int64_t id);
  bool empty() const { return days_.empty(); }
  std::vector<SqlChange> statements() const;  // one per day
  static std::string rebuildSql();            // after a DELETE FROM report_id_days

 private:
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> days_;
};

}  // namespace collector

#pragma once
// Where reports live. Two backends behind one small interface: SQLite (a file
// in the data folder) and PostgreSQL. Both write through a writer thread
// (PostgreSQL through four, on a session each) that commits every report
// waiting at that moment in one transaction, so each report is on disk
// before it is acknowledged and the cost of the disk flush is shared by all
// reports that arrived meanwhile.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/report_row.h"
#include "store/schema.h"

namespace collector {

class RollupDelta;
struct ImportPart;

struct StoredReport {
  std::int64_t id = 0;
  std::int64_t receivedAtMs = 0;
  std::string clientAddress;
  std::string rawBody;
  std::array<std::string, kReportKeys.size()> values;
  bool probeFailed = false;
  std::vector<ProbeAnswer> answers;
};

// A value bound to a placeholder of a read query; the SQL text itself is
// always our own fixed fragments.
using SqlValue = std::variant<std::int64_t, std::string>;
// One result row, every column as text (NULL as the empty text).
using SqlRow = std::vector<std::string>;

struct StoreSettings {
  std::string database;   // a postgresql:// URL, or the SQLite file path
  bool groupCommit = true;  // false: one transaction (and flush) per report
  std::size_t maxBatch = 256;
  // SQLite under group commit: how long (in pages) the WAL may grow while
  // an import writes before its next block waits for the background
  // checkpoint and the WAL starts again from its beginning. Bounds what an
  // import takes on disk beside the store: about 256 MB at 4 KB pages.
  int importWalPages = 65536;
};

// A stored report as relabelling sees it: what its derived columns are
// worked out from, and what they hold now (nothing when they were never
// filled, as for reports stored before the columns existed).
struct DerivableReport {
  std::int64_t id = 0;
  std::int64_t receivedAtMs = 0;
  ReportFields fields;  // the eight members, probe_failed and the stored answers
  std::optional<DerivedColumns> derived;
};

// New derived columns for a stored report.
struct DerivedChange {
  DerivableReport before;
  DerivedColumns after;
};

class Store {
 public:
  // Called once, from the writer thread: the new id, or nothing when the
  // report could not be made durable.
  using Done = std::function<void(std::optional<std::int64_t> id)>;

  virtual ~Store() = default;
  // Queues a complete row (ingest has checked and derived it).
  virtual void add(NewReport report, Done done) = 0;
  // What the backend does to a complete row before writing it, on the
  // caller's thread: add does it, and the import's checking threads do it
  // for the rows they hand to importParts, so that a writer thread does not.
  // A row not prepared is written all the same. SQLite deflates the raw
  // body (storedBody); PostgreSQL has nothing to do.
  virtual void prepare(NewReport&) const {}
  // Reports with id > afterId in id order, at most limit of them.
  virtual std::vector<StoredReport> reportsAfter(std::int64_t afterId, std::size_t limit) = 0;
  // Runs one read-only statement (prepared once, then reused) with the
  // values bound in order, calling row for each result row. Throws
  // std::runtime_error when the database fails.
  virtual void query(const std::string& sql, const std::vector<SqlValue>& params,
                     const std::function<void(const SqlRow&)>& row) = 0;
  virtual Dialect dialect() const = 0;
  // Writes complete rows that carry their own ids (1 to kMaxReportId) in one
  // transaction, leaving out the ids already stored, and moves the id
  // sequence past the highest id, so the next report added gets a higher
  // one; the number written. For the import command, outside the report
  // batches. Throws std::runtime_error when the database fails or an id is
  // out of range (then nothing is written).
  std::size_t importReports(const std::vector<ImportedReport>& reports);
  // The same with the rollups' tallies of all the reports worked out by the
  // caller (on its own threads, as the import does); when it leaves some out
  // (already stored), the store works out those of the others again.
  virtual std::size_t importReports(const std::vector<ImportedReport>& reports, RollupDelta tallies) = 0;
  // The same for the parts that next hands out until it returns false, in
  // one transaction: the caller checks the next part while the store
  // writes the last one. A part's tallies count all of its reports. Throws
  // as importReports does, and rethrows what next throws; either way
  // nothing of the transaction is written. (ImportPart: store/rollups.h.)
  // What it wrote may not be on disk until finishImport returns.
  virtual std::size_t importParts(const std::function<bool(ImportPart&)>& next);
  // Returns once every transaction of importParts is on disk; throws
  // std::runtime_error when that cannot be made so. (Where a commit waits
  // for the disk, there is nothing to wait for.)
  virtual void finishImport() {}
  // Runs one writing statement (prepared once, then reused) with the values
  // bound in order, committed on its own outside the report batches; the
  // number of rows it changed. For the dashboard's sessions: small and rare.
  // Throws std::runtime_error when the database fails.
  virtual std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // As execute, and no other such statement runs at the same time, in this
  // collector or any other on the same database: a statement whose WHERE
  // checks what the others write (a school merge, say) sees every one
  // committed before it.
  virtual std::int64_t executeExclusive(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // Deletes up to limit of the oldest reports received before cutoffMs, with
  // their answers, and takes them out of the rollups, in one short
  // transaction run between the writer's batches. Returns how many went;
  // throws std::runtime_error when the database fails.
  virtual std::size_t deleteReportsBefore(std::int64_t cutoffMs, std::size_t limit) = 0;
  // Recomputes every rollup from the reports in one transaction run between
  // the writer's batches (after a change to how a report is counted).
  // Throws std::runtime_error when the database fails.
  virtual void rebuildRollups() = 0;
  // Called on the writer thread after each transaction: its duration in
  // seconds, from when it was sent (so with any wait behind a batch sent
  // ahead of it on its connection), and whether it committed. Set before
  // the first add.
  using CommitObserver = std::function<void(double seconds, bool committed)>;
  virtual void observeCommits(CommitObserver observer) = 0;
  // Up to limit stored reports with id > afterId, in id order, with what
  // their derived columns come from: all of them, or only those whose
  // columns were never filled. Throws std::runtime_error when the database
  // fails.
  std::vector<DerivableReport> reportsToDerive(std::int64_t afterId, std::size_t limit, bool onlyMissing);
  // Writes new derived columns and moves the reports' tallies in the
  // rollups with them, in one short transaction run between the writer's
  // batches. Throws std::runtime_error when the database fails.
  virtual void writeDerived(const std::vector<DerivedChange>& changes) = 0;
  // Writes what is queued, then closes. Later adds fail at once.
  virtual void close() = 0;
  // Where the data is, for people: a file path or the URL without password.
  virtual std::string describe() const = 0;

};

// Opens (creating and migrating as needed) the store the settings name: a
// postgresql:// URL or a SQLite file. Throws std::runtime_error with a
// reason a person can act on.
std::unique_ptr<Store> openStore(const StoreSettings& settings);

struct RelabelSummary {
  std::int64_t reports = 0;  // rows looked at
  std::int64_t changed = 0;  // of those, rows whose derived columns were written
};

// Works out the derived columns of stored reports again with derive,
// batchSize reports per batch, oldest first: every report, or only those
// that have none yet. Each batch's changes (and the rollups' tallies they
// move) are one short transaction between the writer's batches, so reports
// arriving meanwhile wait for one batch at most, and a relabel cut short
// leaves every report counted as its columns say. progress, when given, is
// called after each batch.
using Derivation = std::function<DerivedColumns(const ReportFields&)>;
RelabelSummary relabelReports(Store& store, const Derivation& derive, bool onlyMissing, std::size_t batchSize = 1000,
                              const std::function<void(const RelabelSummary&)>& progress = {});

}  // namespace collector

#pragma once
// Where reports live. Two backends behind one small interface: SQLite (a file
// in the data folder) and PostgreSQL. Both write through one writer thread
// that commits every report waiting at that moment in one transaction, so
// each report is on disk before it is acknowledged and the cost of the disk
// flush is shared by all reports that arrived meanwhile.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "carrier_prefixes.h"
#include "ingest/report_body.h"
#include "store/schema.h"

namespace collector {

// What the collector works out from a report and keeps beside it, so the
// dashboard can filter and group by it: columns public_carrier,
// probe_server, probe_outcome, egress_match and school_key.
struct DerivedColumns {
  std::string publicCarrier;
  std::string probeServer;
  std::string probeOutcome;
  std::string egressMatch;
  std::string schoolKey;
};

// The derived columns of one report under the given prefix lists.
DerivedColumns derivedColumns(const ReportFields& fields, const netcheck::CarrierPrefixes& prefixes);

struct NewReport {
  std::int64_t receivedAtMs = 0;  // Unix time, milliseconds, UTC
  std::string clientAddress;
  std::string rawBody;  // the bytes exactly as received
  ReportFields fields;
  // Filled by the store from `fields` when the report is added or imported.
  DerivedColumns derived;
};

// A report coming back from an export: it keeps its id.
struct ImportedReport {
  std::int64_t id = 0;
  NewReport report;
};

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
  // The carrier lists public addresses are labelled by; none: every
  // address is 未知.
  std::shared_ptr<const netcheck::CarrierPrefixes> carrierPrefixes;
};

// The derived columns of one stored report, for relabelling.
struct DerivedUpdate {
  std::int64_t id = 0;
  DerivedColumns derived;
};

class Store {
 public:
  // Called once, from the writer thread: the new id, or nothing when the
  // report could not be made durable.
  using Done = std::function<void(std::optional<std::int64_t> id)>;

  virtual ~Store() = default;
  // Fills report.derived, then queues the report.
  virtual void add(NewReport report, Done done) = 0;
  // Reports with id > afterId in id order, at most limit of them.
  virtual std::vector<StoredReport> reportsAfter(std::int64_t afterId, std::size_t limit) = 0;
  // Runs one read-only statement (prepared once, then reused) with the
  // values bound in order, calling row for each result row. Throws
  // std::runtime_error when the database fails.
  virtual void query(const std::string& sql, const std::vector<SqlValue>& params,
                     const std::function<void(const SqlRow&)>& row) = 0;
  virtual Dialect dialect() const = 0;
  // Writes reports that carry their own ids in one transaction, leaving out
  // the ids already stored, and moves the id sequence past the highest id;
  // the number written. For the import command, outside the report batches.
  // The derived columns follow this collector's prefix lists, not the
  // exporter's: they are worked out here, unless the caller says it has
  // done so with derive() (the import command does, on every core).
  // Throws std::runtime_error when the database fails.
  enum class Derived { here, byCaller };
  std::size_t importReports(std::vector<ImportedReport> reports, Derived derived = Derived::here) {
    if (derived == Derived::here)
      for (auto& r : reports) derive(r.report);
    return writeImported(reports);
  }
  // Fills a report's derived columns from its fields.
  void derive(NewReport& report) const { report.derived = derivedColumns(report.fields, carrierPrefixes()); }
  // Runs one writing statement (prepared once, then reused) with the values
  // bound in order, committed on its own outside the report batches; the
  // number of rows it changed. For the dashboard's sessions: small and rare.
  // Throws std::runtime_error when the database fails.
  virtual std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& params) = 0;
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
  // seconds and whether it committed. Set before the first add.
  using CommitObserver = std::function<void(double seconds, bool committed)>;
  virtual void observeCommits(CommitObserver observer) = 0;
  // Sets the derived columns of stored reports, all in one transaction.
  // Throws std::runtime_error when the database fails.
  virtual void updateDerived(const std::vector<DerivedUpdate>& updates) = 0;
  // Writes what is queued, then closes. Later adds fail at once.
  virtual void close() = 0;
  // Where the data is, for people: a file path or the URL without password.
  virtual std::string describe() const = 0;

  const netcheck::CarrierPrefixes& carrierPrefixes() const { return *prefixes_; }

 protected:
  // importReports, with every report's derived columns filled.
  virtual std::size_t writeImported(const std::vector<ImportedReport>& reports) = 0;

 public:
  // Set once by openStore, before the first add.
  void useCarrierPrefixes(std::shared_ptr<const netcheck::CarrierPrefixes> prefixes) {
    if (prefixes) prefixes_ = std::move(prefixes);
  }

 private:
  std::shared_ptr<const netcheck::CarrierPrefixes> prefixes_ = std::make_shared<const netcheck::CarrierPrefixes>();
};

// Opens (creating and migrating as needed) the store the settings name.
// Throws std::runtime_error with a reason a person can act on.
// Reports stored before their derived columns existed get them here, in
// batches of batchSize, each its own transaction.
std::unique_ptr<Store> openStore(const StoreSettings& settings);

struct RelabelSummary {
  std::int64_t reports = 0;  // rows whose derived columns were written
  std::int64_t changed = 0;  // of those, rows whose values differ from before
};

// Recomputes the derived columns of stored reports with the store's prefix
// lists, batchSize reports per transaction, oldest first: every report, or
// only those that have none yet (stored before the columns existed); then
// the rollups are rebuilt when anything changed, or always for every report.
// progress, when given, is called after each batch.
RelabelSummary relabelReports(Store& store, bool onlyMissing, std::size_t batchSize = 1000,
                              const std::function<void(const RelabelSummary&)>& progress = {});


}  // namespace collector

#include "store/batch_writer.h"
#include "store/database_url.h"
#include "store/report_member.h"
#include "store/rollups.h"
#include "text.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <stdexcept>

namespace collector {

std::unique_ptr<Store> openSqliteStore(const StoreSettings& settings);
std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings);

std::unique_ptr<Store> openStore(const StoreSettings& settings) {
  if (settings.database.empty()) throw std::runtime_error("no database given");
  if (const auto why = refusedDatabaseValue(settings.database))
    throw std::runtime_error("the database " + redactSecrets(settings.database, settings.database) + " " + *why);
  if (!isPostgresUrl(settings.database)) return openSqliteStore(settings);
  StoreSettings postgres = settings;
  postgres.database = normalizedPostgresUrl(settings.database);
  return openPostgresStore(postgres);
}

namespace {

std::int64_t toInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

// rawBodySql, kept for the column tables below, which hold C strings.
const char* rawBodyRead(Dialect dialect) {
  static const std::string lite = rawBodySql(Dialect::sqlite), postgres = rawBodySql(Dialect::postgresql);
  return (dialect == Dialect::sqlite ? lite : postgres).c_str();
}

// The two members not kept as columns (see kReportColumnNames), from the body.
void setLargeMembers(std::array<std::string, kReportKeys.size()>& values, std::string_view rawBody) {
  static_assert(kReportKeys[4] == "interfaces_info" && kReportKeys[5] == "routes");
  for (const std::size_t i : {4, 5}) values[i] = reportMember(rawBody, kReportKeys[i]).value_or("");
}

// What reportsAfter reads, each column with where it goes.
struct StoredColumn {
  const char* sql;
  void (*set)(StoredReport&, const std::string&);
};

template <std::size_t I>
void setValue(StoredReport& r, const std::string& v) {
  r.values[I] = v;
}

const std::vector<StoredColumn>& storedColumns(Dialect dialect) {
  static const auto columns = [](const char* rawBody) {
    return std::vector<StoredColumn>{
        {"id", [](StoredReport& r, const std::string& v) { r.id = toInt(v); }},
        {"received_at", [](StoredReport& r, const std::string& v) { r.receivedAtMs = toInt(v); }},
        {"client_ip", [](StoredReport& r, const std::string& v) { r.clientAddress = v; }},
        {"school", setValue<0>},
        {"local_ip", setValue<1>},
        {"public_ip", setValue<2>},
        {"configured_dns", setValue<3>},
        {"outbound_if", setValue<6>},
        {"c4_result", setValue<7>},
        {"probe_failed", [](StoredReport& r, const std::string& v) { r.probeFailed = toInt(v) != 0; }},
        {rawBody,
         [](StoredReport& r, const std::string& v) {
           r.rawBody = v;
           setLargeMembers(r.values, v);
         }},
    };
  };
  static const auto lite = columns(rawBodyRead(Dialect::sqlite)), postgres = columns(rawBodyRead(Dialect::postgresql));
  return dialect == Dialect::sqlite ? lite : postgres;
}

// The columns relabelling reads, each with where it goes: decoded by the
// name it is read under, not by counting positions.
struct DerivableColumn {
  const char* sql;
  void (*set)(DerivableReport&, std::string&&);
};

template <std::size_t I>
void setMember(DerivableReport& r, std::string&& v) {
  r.fields.values[I] = std::move(v);
}

const std::vector<DerivableColumn>& derivableColumns(Dialect dialect) {
  static_assert(kReportKeys.size() == 8);
  static const auto columns = [](const char* rawBody) {
    return std::vector<DerivableColumn>{
        {"id", [](DerivableReport& r, std::string&& v) { r.id = toInt(v); }},
        {"received_at", [](DerivableReport& r, std::string&& v) { r.receivedAtMs = toInt(v); }},
        {"school", setMember<0>},
        {"local_ip", setMember<1>},
        {"public_ip", setMember<2>},
        {"configured_dns", setMember<3>},
        {"outbound_if", setMember<6>},
        {"c4_result", setMember<7>},
        {"probe_failed", [](DerivableReport& r, std::string&& v) { r.fields.probe.failed = toInt(v) != 0; }},
        {rawBody, [](DerivableReport& r, std::string&& v) { setLargeMembers(r.fields.values, v); }},
        // NULL until first filled, and then all five together.
        {"CASE WHEN school_key IS NULL THEN 0 ELSE 1 END",
         [](DerivableReport& r, std::string&& v) {
           if (v == "1") r.derived.emplace();
         }},
        {"public_carrier", [](DerivableReport& r, std::string&& v) { if (r.derived) r.derived->publicCarrier = std::move(v); }},
        {"probe_server", [](DerivableReport& r, std::string&& v) { if (r.derived) r.derived->probeServer = std::move(v); }},
        {"probe_outcome", [](DerivableReport& r, std::string&& v) { if (r.derived) r.derived->probeOutcome = std::move(v); }},
        {"egress_match", [](DerivableReport& r, std::string&& v) { if (r.derived) r.derived->egressMatch = std::move(v); }},
        {"school_key", [](DerivableReport& r, std::string&& v) { if (r.derived) r.derived->schoolKey = std::move(v); }},
    };
  };
  static const auto lite = columns(rawBodyRead(Dialect::sqlite)), postgres = columns(rawBodyRead(Dialect::postgresql));
  return dialect == Dialect::sqlite ? lite : postgres;
}

// A report's tallies as the rollups hold them: a report whose derived
// columns were never filled counts as the views read it (see rollups.h).
RollupSource rollupSourceOf(const DerivableReport& r, const std::optional<DerivedColumns>& derived) {
  NewReport report;
  report.receivedAtMs = r.receivedAtMs;
  report.fields = r.fields;
  if (derived) report.derived = *derived;
  else report.derived.publicCarrier = "未知";
  return collector::rollupSourceOf(report);
}

}  // namespace

std::string reportsAfterSql(Dialect dialect) {
  std::string sql = "SELECT ";
  for (const auto& c : storedColumns(dialect)) sql += std::string(sql.size() > 7 ? ", " : "") + c.sql;
  return sql + " FROM reports WHERE id > " + placeholders(dialect, 1) + " ORDER BY id LIMIT " + placeholders(dialect, 1, 2);
}

StoredReport storedReportOf(const SqlRow& row) {
  StoredReport r;
  // Both dialects' lists name the same members in the same order.
  const auto& columns = storedColumns(Dialect::sqlite);
  for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) columns[c].set(r, row[c]);
  return r;
}

std::string idListValue(Dialect dialect, const std::vector<std::int64_t>& ids) {
  std::string out = dialect == Dialect::sqlite ? "[" : "{";
  for (const auto id : ids) out += (out.size() > 1 ? "," : "") + std::to_string(id);
  return out + (dialect == Dialect::sqlite ? "]" : "}");
}

std::string idListSql(Dialect dialect, const std::string& placeholder) {
  return dialect == Dialect::sqlite ? " IN (SELECT value FROM json_each(" + placeholder + "))"
                                    : " = ANY(" + placeholder + "::bigint[])";
}

std::size_t Store::importReports(const std::vector<ImportedReport>& reports) {
  RollupDelta tallies;
  for (const auto& r : reports) tallies.add(rollupSourceOf(r.report), +1);
  return importReports(reports, std::move(tallies));
}

// A backend that writes nothing before it has every row gathers the parts.
std::size_t Store::importParts(const std::function<bool(ImportPart&)>& next) {
  ImportPart all;
  for (ImportPart part; next(part); part = ImportPart{}) {
    all.reports.insert(all.reports.end(), std::make_move_iterator(part.reports.begin()),
                       std::make_move_iterator(part.reports.end()));
    all.tallies.merge(std::move(part.tallies));
  }
  return all.reports.empty() ? 0 : importReports(all.reports, std::move(all.tallies));
}

std::vector<DerivableReport> Store::reportsToDerive(std::int64_t afterId, std::size_t limit, bool onlyMissing) {
  const bool lite = dialect() == Dialect::sqlite;
  std::string sql = "SELECT ";
  const auto& columns = derivableColumns(dialect());
  for (const auto& c : columns) sql += std::string(sql.size() > 7 ? ", " : "") + c.sql;
  // Keyset walk by id, so each batch is one index range whatever the size.
  // Rows still missing their columns are found by a partial index.
  sql += std::string(" FROM reports WHERE ") + (onlyMissing ? "school_key IS NULL AND " : "") +
         (lite ? "id > ? ORDER BY id LIMIT ?" : "id > $1 ORDER BY id LIMIT $2");
  std::vector<DerivableReport> out;
  query(sql, {afterId, static_cast<std::int64_t>(limit)}, [&](const SqlRow& row) {
    DerivableReport r;
    for (std::size_t c = 0; c < row.size(); ++c) columns[c].set(r, std::string(row[c]));
    out.push_back(std::move(r));
  });
  if (out.empty()) return out;
  std::map<std::int64_t, DerivableReport*> byId;
  for (auto& r : out) byId[r.id] = &r;
  query(std::string("SELECT report_id, address, carrier FROM probe_answers WHERE report_id >= ") + (lite ? "?" : "$1") +
            " AND report_id <= " + (lite ? "?" : "$2") + " ORDER BY report_id, position",
        {out.front().id, out.back().id}, [&](const SqlRow& row) {
          const auto it = byId.find(toInt(row[0]));
          if (it != byId.end()) it->second->fields.probe.answers.push_back({row[1], row[2]});
        });
  return out;
}

RelabelSummary relabelReports(Store& store, const Derivation& derive, bool onlyMissing, std::size_t batchSize,
                              const std::function<void(const RelabelSummary&)>& progress) {
  RelabelSummary summary;
  std::int64_t after = 0;
  batchSize = std::max<std::size_t>(batchSize, 1);
  for (;;) {
    auto batch = store.reportsToDerive(after, batchSize, onlyMissing);
    std::vector<DerivedChange> changes;
    for (auto& r : batch) {
      DerivedColumns now = derive(r.fields);
      if (r.derived && *r.derived == now) continue;
      changes.push_back({std::move(r), std::move(now)});
    }
    if (!batch.empty()) after = batch.back().id;  // a moved-from report keeps its id
    if (!changes.empty()) store.writeDerived(changes);
    summary.reports += static_cast<std::int64_t>(batch.size());
    summary.changed += static_cast<std::int64_t>(changes.size());
    if (progress && !batch.empty()) progress(summary);
    if (batch.size() < batchSize) break;
  }
  return summary;
}

BatchWriter::BatchWriter(bool groupCommit, std::size_t maxBatch)
    : maxBatch_(groupCommit ? std::max<std::size_t>(maxBatch, 1) : 1) {}

BatchWriter::~BatchWriter() { close(); }

std::size_t BatchWriter::rollupRowsPerStatement() const {
  // PostgreSQL takes up to 65535 values per statement, and a row has at most
  // seven. On SQLite, 64 rows of seven stay far below its 32766 variables,
  // and past that a longer text saves little.
  return dialect() == Dialect::sqlite ? 64 : 2000;
}

RollupDelta BatchWriter::importedTallies(const std::vector<ImportedReport>& reports, const std::vector<bool>& written,
                                         RollupDelta tallies) {
  if (std::find(written.begin(), written.end(), false) == written.end()) return tallies;
  // Taking the skipped reports' tallies back out would leave their times in
  // last_received_at: work them out again instead.
  RollupDelta exact;
  for (std::size_t i = 0; i < reports.size(); ++i)
    if (written[i]) exact.add(rollupSourceOf(reports[i].report), +1);
  return exact;
}

void BatchWriter::migrate() {
  const auto require = [this](bool ok) {
    if (!ok) throw std::runtime_error(writerError());
  };
  // Several collectors may start on one database at the same moment: the
  // write lock is taken before the version is read, so exactly one applies
  // each step and the others then find it done.
  require(begin());
  try {
    if (dialect() == Dialect::postgresql) require(run("SELECT pg_advisory_xact_lock(7411260)", {}, nullptr, false).has_value());
    require(script("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)"));
    int have = 0;
    const Rows version = [&](const SqlRow& row) { have = static_cast<int>(toInt(row[0])); };
    require(run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, &version, false).has_value());
    const auto steps = migrations(dialect());
    const int known = static_cast<int>(steps.size());
    if (have > known)
      throw std::runtime_error("the database has schema version " + std::to_string(have) +
                               ", newer than this collector knows (" + std::to_string(known) + ")");
    const bool lite = dialect() == Dialect::sqlite;
    for (int v = have + 1; v <= known; ++v) {
      require(steps[v - 1].empty() || script(steps[v - 1]));
      require(run(std::string("INSERT INTO schema_migrations (version, applied_at) VALUES ") + (lite ? "(?, ?)" : "($1, $2)"),
                  {std::int64_t{v}, static_cast<std::int64_t>(std::time(nullptr))}, nullptr, false)
                  .has_value());
    }
    require(commit());
  } catch (...) {
    rollback();
    throw;
  }
}

void BatchWriter::start() {
  if (deferred_)
    for (std::size_t i = 0; i < flushers_; ++i)
      syncThreads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "store-sync");
        runSync();
      });
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store-writer");  // for top -H and debuggers
    run();
  });
}

void BatchWriter::acknowledge(std::vector<Pending>& batch, bool committed) {
  if (!committed)
    for (auto& p : batch) p.id.reset();
  if (deferred_ && committed) {
    {
      std::lock_guard lock(syncMutex_);
      committed_.push_back(std::move(batch));
    }
    syncWake_.notify_one();
  } else {
    for (auto& p : batch) p.done(p.id);
  }
  batch.clear();
}

void BatchWriter::runSync() {
  std::vector<std::vector<Pending>> batches;
  for (;;) {
    {
      std::unique_lock lock(syncMutex_);
      syncWake_.wait(lock, [&] { return syncClosing_ || !committed_.empty(); });
      if (committed_.empty()) return;  // closing, and everything is answered
      batches.swap(committed_);
    }
    // Every batch taken was committed before this flush began. Batches
    // committed while it runs are taken by another sync thread, if one is
    // free, for a flush of their own: they need not wait for this one.
    const auto flushed = syncCommitted();
    for (auto& batch : batches)
      for (auto& p : batch) p.done(flushed && *flushed == p.run ? p.id : std::nullopt);
    batches.clear();
  }
}

void BatchWriter::add(NewReport report, Done done) {
  prepare(report);  // on the caller's thread, as the tallies below
  // The tallies are worked out here, on the caller's thread, and counted
  // straight into those of the batch the report joins (see Queued): its rows
  // are mostly there already, so a report adds to their counts and allocates
  // nothing, where a delta of its own would make and free a row per table.
  //
  // A writer is woken for each new batch, not for each report: the writer
  // woken for a batch takes it with every report that joined it meanwhile,
  // where waking one per report would wake writers that then find the queue
  // empty, on the thread that reads the requests.
  const RollupSource source = rollupSourceOf(report);
  bool closed = false, fresh = false;
  {
    std::lock_guard lock(mutex_);
    closed = closing_;
    if (!closed) {
      fresh = queue_.empty() || queue_.back().reports.size() >= maxBatch_;
      if (fresh) {
        queue_.emplace_back();
        if (!spareSums_.empty()) {
          queue_.back().rollups = std::move(spareSums_.back());
          spareSums_.pop_back();
        }
      }
      auto& joined = queue_.back();
      joined.rollups.add(source, +1);
      joined.reports.push_back(Pending{std::move(report), std::move(done), std::nullopt});
    }
  }
  if (closed) return done(std::nullopt);
  // Once the lock is let go, so that the writer woken does not at once wait
  // for it.
  if (fresh) wake_.notify_one();
}

template <typename T>
T BatchWriter::onWriter(std::function<T()> task) {
  std::packaged_task<T()> chore(std::move(task));
  auto result = chore.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closing_) throw std::runtime_error("the store is closed");
    chores_.emplace_back([&chore] { chore(); });
    wake_.notify_all();  // only the first lane runs chores
  }
  return result.get();
}

bool BatchWriter::transaction(const std::function<bool()>& fn, bool durable) {
  if (!begin()) return false;
  bool ok = false;
  try {
    // A chore's changes are durable before it returns, as a batch's are,
    // unless the caller says they need not be: then PostgreSQL commits
    // without waiting for its WAL to reach the disk (a crash may lose the
    // transaction, whole, never part of it).
    ok = (durable || dialect() != Dialect::postgresql || script("SET LOCAL synchronous_commit = off")) &&
         settleTallies() && fn() && commit() && (!deferred_ || !durable || syncCommitted().has_value());
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) rollback();
  return ok;
}

std::vector<SqlChange> BatchWriter::talliesChanges(const RollupDelta& rollups) const {
  // Held tallies are SQLite's row, as they are: PostgreSQL's batches hold
  // theirs in the batch's own statement.
  if (!holding_) return rollups.statements(dialect(), rollupRowsPerStatement());
  return {{"INSERT INTO rollup_pending (tallies) VALUES (?)", {rollups.encode()}, true}};
}

bool BatchWriter::settleTallies() {
  const bool lite = dialect() == Dialect::sqlite;
  RollupDelta sum;
  bool any = false, unreadable = false;
  const Rows held = [&](const SqlRow& row) {
    any = true;
    const auto bytes = lite ? std::optional<std::string>(row.at(0)) : netcheck::bytesOfHex(row.at(0));
    if (!bytes || !sum.addEncoded(*bytes)) unreadable = true;
  };
  // Taken and let go in one statement: two collectors settling at once
  // each add only the rows they took.
  if (!run(lite ? "DELETE FROM rollup_pending RETURNING tallies"
                : "DELETE FROM rollup_pending RETURNING encode(tallies, 'hex')",
           {}, &held))
    return false;
  {
    std::lock_guard lock(heldMutex_);
    heldBatches_ = 0;
  }
  // Tallies that another version held back (read after an upgrade, say)
  // cannot be read: the rollups are then counted again from the reports,
  // this transaction's included.
  if (unreadable) return rebuild();
  return !any || applyChanges(sum.statements(dialect(), rollupRowsPerStatement()));
}

void BatchWriter::settleAtOpen() {
  if (begin() && settleTallies() && commit()) return;
  const std::string reason = writerError();  // before the rollback clears it
  rollback();
  throw std::runtime_error(reason);
}

void BatchWriter::settleAtClose() {
  if (holding_) transaction([] { return true; });
}

void BatchWriter::settleBeforeReading(const std::string& sql) {
  // Only reads of the rollups (or of the held tallies) need it: the report
  // lists and a report's page skip the extra round trip.
  const bool readsRollups = sql.find("rollup_") != std::string::npos;
  if (readsRollups && talliesHeld() && !settleOnWriter()) throw std::runtime_error(writerError());
}

void BatchWriter::noteHeld() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(heldMutex_);
    if (heldBatches_++ == 0) heldSince_ = now;
    if (settleQueued_ || (heldBatches_ < kHeldBatches && now - heldSince_ < kHeldFor)) return;
    settleQueued_ = true;
  }
  std::lock_guard lock(mutex_);
  // Not made durable: lost in a crash, it would leave the tallies held, as
  // they were. Should it fail, the next held batch asks again.
  chores_.emplace_back([this] {
    if (transaction([] { return true; }, false)) afterSettle();
    // Only now: the batches that other lanes commit while this settle runs
    // wait for the next one, rather than asking at once for another.
    std::lock_guard held(heldMutex_);
    settleQueued_ = false;
  });
  wake_.notify_all();
}

bool BatchWriter::settleOnWriter() {
  try {
    // Only moves tallies of reports already stored from one table to
    // others: lost in a crash, it would leave them held, as they were.
    return onWriter<bool>([this] { return transaction([] { return true; }, false); });
  } catch (const std::runtime_error&) {
    return true;  // closing: the writer settles them as it finishes
  }
}

bool BatchWriter::applyChanges(const std::vector<SqlChange>& changes) {
  // One at a time, each text prepared once and kept: SQLite's are few
  // (PostgreSQL's store sends its changes together, see its override).
  for (const auto& change : changes)
    if (!run(change.sql, change.params, nullptr, true)) return false;
  return true;
}

std::size_t BatchWriter::deleteReportsBefore(std::int64_t cutoffMs, std::size_t limit) {
  const auto deleted = onWriter<std::optional<std::size_t>>([this, cutoffMs, limit]() -> std::optional<std::size_t> {
    std::optional<std::size_t> count;
    if (!transaction([&] { return (count = deleteOldest(cutoffMs, limit)).has_value(); })) return std::nullopt;
    return count;
  });
  if (!deleted) throw std::runtime_error("deleting old reports did not commit");
  return *deleted;
}

// Inside the caller's transaction.
std::optional<std::size_t> BatchWriter::deleteOldest(std::int64_t cutoffMs, std::size_t limit) {
  const Dialect d = dialect();
  std::map<std::int64_t, RollupSource> old;
  const Rows picked = [&](const SqlRow& row) { old[toInt(row[0])] = rollupSourceOfRow(row, 1); };
  if (!run(oldestReportsSql(d), {cutoffMs, static_cast<std::int64_t>(limit)}, &picked)) return std::nullopt;
  if (old.empty()) return 0;
  std::vector<std::int64_t> ids;
  for (const auto& entry : old) ids.push_back(entry.first);
  const std::string list = idListValue(d, ids);
  const std::string first = d == Dialect::sqlite ? "?" : "$1";
  const Rows carriers = [&](const SqlRow& row) { old[toInt(row[0])].carriers.push_back(row[1]); };
  if (!run("SELECT report_id, carrier FROM probe_answers WHERE report_id" + idListSql(d, first) +
               " ORDER BY report_id, position",
           {list}, &carriers))
    return std::nullopt;
  RollupDelta rollups;
  for (const auto& [id, source] : old) rollups.add(source, -1);
  // The answers go with them (ON DELETE CASCADE on SQLite, a trigger on
  // PostgreSQL).
  if (!run("DELETE FROM reports WHERE id" + idListSql(d, first), {list}) ||
      !applyChanges(rollups.statements(d, rollupRowsPerStatement())))
    return std::nullopt;
  return old.size();
}

void BatchWriter::rebuildRollups() {
  if (!onWriter<bool>([this] { return transaction([this] { return rebuild(); }); }))
    throw std::runtime_error("rebuilding the rollups did not commit");
}

// Inside the caller's transaction.
bool BatchWriter::rebuild() {
  std::vector<std::string> steps;
  if (dialect() == Dialect::postgresql) {
    // Other collectors' batches wait meanwhile: a batch that stored reports
    // this rebuild does not see adds or holds its tallies after it, not
    // before.
    std::string lock;
    for (const auto& t : rollupTables()) lock += (lock.empty() ? "LOCK TABLE " : ", ") + t;
    steps.push_back(lock + ", rollup_pending IN EXCLUSIVE MODE");
  }
  // Whatever is held is counted again below, with the reports it counts.
  steps.push_back("DELETE FROM rollup_pending");
  for (auto& step : rebuildRollupsSql(dialect())) steps.push_back(std::move(step));
  if (dialect() == Dialect::sqlite) {
    steps.push_back("DELETE FROM report_id_days");
    steps.push_back(IdDays::rebuildSql());
  }
  for (const auto& step : steps)
    if (!script(step)) return false;
  return true;
}

void BatchWriter::writeDerived(const std::vector<DerivedChange>& changes) {
  if (changes.empty()) return;
  if (!onWriter<bool>([&] { return transaction([&] { return updateDerived(changes); }); }))
    throw std::runtime_error("writing derived columns did not commit: " + writerError());
}

// Inside the caller's transaction: the rows, and their tallies moved from
// the old columns to the new.
bool BatchWriter::updateDerived(const std::vector<DerivedChange>& changes) {
  const std::string sql = updateDerivedSql(dialect());
  RollupDelta rollups;
  for (const auto& [before, after] : changes) {
    const auto& d = after;
    if (!run(sql, {d.publicCarrier, d.probeServer, d.probeOutcome, d.egressMatch, d.schoolKey, before.id})) return false;
    rollups.add(rollupSourceOf(before, before.derived), -1);
    rollups.add(rollupSourceOf(before, after), +1);
  }
  return applyChanges(rollups.statements(dialect(), rollupRowsPerStatement()));
}

void BatchWriter::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void BatchWriter::run() {
  std::vector<std::thread> others;
  for (std::size_t lane = 1; lane < lanes_; ++lane)
    others.emplace_back([this, lane] {
      pthread_setname_np(pthread_self(), ("store-writer" + std::to_string(lane)).c_str());
      runLane(lane);
    });
  runLane(0);
  for (auto& t : others) t.join();
  if (!syncThreads_.empty()) {
    {
      std::lock_guard lock(syncMutex_);
      syncClosing_ = true;
      syncWake_.notify_all();
    }
    for (auto& t : syncThreads_) t.join();
  }
  finish();
}

void BatchWriter::runLane(std::size_t lane) {
  const bool chores = lane == 0;
  const bool ahead = sendsAhead();
  Queued taken;          // the batch taken from the queue this round
  Queued flying;         // the batch sent, its answer not read yet (ahead: sent last round)
  bool inFlight = false;
  std::chrono::steady_clock::time_point flyingSince;
  // Sums of batches answered, emptied outside the lock (see spareSums_).
  std::vector<RollupDelta> emptied;
  const auto endFlying = [&] {
    answered(flying, endBatch(lane, flying.reports, flying.rollups), flyingSince);
    emptied.push_back(std::move(flying.rollups));
    inFlight = false;
  };
  for (;;) {
    std::function<void()> chore;
    bool took = false, passOn = false;
    // Emptied sums beyond the spares: freed after the lock, at the end of
    // this round, rather than under it.
    std::vector<RollupDelta> unneeded;
    {
      std::unique_lock lock(mutex_);
      for (auto& sum : emptied) (spareSums_.size() < kSpareSums ? spareSums_ : unneeded).push_back(std::move(sum));
      emptied.clear();
      // With a batch in flight the lane waits for nothing here: it sends
      // what is queued, if anything, and then reads that batch's answer.
      if (!inFlight) wake_.wait(lock, [&] { return closing_ || !queue_.empty() || (chores && !chores_.empty()); });
      if (chores && !chores_.empty()) {
        // One chore at a time, between batches, and with none in flight on
        // the connection it runs on: the reports waiting meanwhile are held
        // up by one short transaction at most.
        if (!inFlight) {
          chore = std::move(chores_.front());
          chores_.pop_front();
        }
      } else if (!queue_.empty()) {
        taken = std::move(queue_.front());
        queue_.pop_front();
        took = true;
      } else if (!inFlight) {
        break;  // closing, and everything is written
      }
      // The batch this lane was woken for, when it took a chore instead, or
      // one left behind whose writer's wake-up this one may have taken.
      passOn = !queue_.empty();
    }
    // Passed on once the lock is let go, so that the lane woken does not at
    // once wait for it.
    if (passOn) wake_.notify_one();
    if (chore) {
      chore();
      continue;
    }
    // A batch sent ahead is ended once the next one, if any was queued, has
    // been sent behind it; any other batch is ended, which writes it, right
    // after its send, which does nothing.
    const auto now = std::chrono::steady_clock::now();
    if (took) sendBatch(lane, taken.reports, taken.rollups);
    if (inFlight) endFlying();
    if (took) {
      flying = std::move(taken);
      flyingSince = now;
      inFlight = true;
      if (!ahead) endFlying();
    }
  }
}

void BatchWriter::answered(Queued& batch, bool committed, std::chrono::steady_clock::time_point since) {
  if (observer_) observer_(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(), committed);
  if (committed && holding_) noteHeld();
  acknowledge(batch.reports, committed);
  // The batch's tallies are emptied here, outside the lock that every
  // report waits for, and handed back under it in the lane's next round.
  batch.rollups.emptyKeepingRows();
}

}  // namespace collector

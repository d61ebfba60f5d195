// SQLite backend: one file, WAL, synchronous=FULL. The writer thread owns the
// write connection; readers get their own connection, which WAL lets run
// beside the writer.
#include <sqlite3.h>

#include <map>
#include <stdexcept>

#include "store/batch_writer.h"
#include "store/rollups.h"
#include "store/schema.h"

namespace collector {
namespace {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

sqlite3* openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error("cannot open SQLite database " + path + ": " + reason);
  }
  sqlite3_busy_timeout(db, 10000);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string reason = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error("SQLite: " + reason);
  }
}

void migrate(sqlite3* db) {
  // Several collectors may start on one file at the same moment: the write
  // lock is taken before the version is read, so exactly one applies each
  // step and the others then find it done.
  exec(db, "BEGIN IMMEDIATE");
  try {
    exec(db, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
    int have = 0;
    {
      Statement current(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
      sqlite3_step(current.get());
      have = sqlite3_column_int(current.get(), 0);
    }
    const auto steps = migrations(Dialect::sqlite);
    const int known = static_cast<int>(steps.size());
    if (have > known)
      throw std::runtime_error("the database has schema version " + std::to_string(have) +
                               ", newer than this collector knows (" + std::to_string(known) + ")");
    for (int version = have + 1; version <= known; ++version) {
      exec(db, steps[version - 1].c_str());
      Statement mark(db, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, strftime('%s','now'))");
      sqlite3_bind_int(mark.get(), 1, version);
      if (sqlite3_step(mark.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A report's columns in the order of insertReportSql, from placeholder
// `first` on (an import binds the id before them).
void bindReport(sqlite3_stmt* stmt, int first, const NewReport& r) {
  sqlite3_bind_int64(stmt, first, r.receivedAtMs);
  bindText(stmt, first + 1, r.clientAddress);
  for (std::size_t i = 0; i < r.fields.values.size(); ++i) bindText(stmt, first + 2 + int(i), r.fields.values[i]);
  sqlite3_bind_int(stmt, first + 10, r.fields.probe.failed ? 1 : 0);
  sqlite3_bind_int64(stmt, first + 11, static_cast<sqlite3_int64>(r.fields.probe.answers.size()));
  sqlite3_bind_blob(stmt, first + 12, r.rawBody.data(), static_cast<int>(r.rawBody.size()), SQLITE_STATIC);
  bindText(stmt, first + 13, r.derived.publicCarrier);
  bindText(stmt, first + 14, r.derived.probeServer);
  bindText(stmt, first + 15, r.derived.probeOutcome);
  bindText(stmt, first + 16, r.derived.egressMatch);
  bindText(stmt, first + 17, r.derived.schoolKey);
}

// The report's probe answers, in order; false when a row cannot be written.
bool insertAnswers(sqlite3_stmt* stmt, std::int64_t reportId, const std::vector<ProbeAnswer>& answers) {
  int position = 0;
  for (const auto& a : answers) {
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, reportId);
    sqlite3_bind_int(stmt, 2, position++);
    bindText(stmt, 3, a.address);
    bindText(stmt, 4, a.carrier);
    if (sqlite3_step(stmt) != SQLITE_DONE) return false;
  }
  return true;
}

std::string columnText(sqlite3_stmt* stmt, int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
  return data ? std::string(data, sqlite3_column_bytes(stmt, index)) : std::string();
}

using StatementCache = std::map<std::string, std::unique_ptr<Statement>>;

// The cached statement for sql on db, reset and with params bound.
sqlite3_stmt* bound(sqlite3* db, StatementCache& cache, const std::string& sql, const std::vector<SqlValue>& params) {
  auto& cached = cache[sql];
  if (!cached) cached = std::make_unique<Statement>(db, sql.c_str());
  sqlite3_stmt* s = cached->get();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(s, int(i) + 1, *n);
    else sqlite3_bind_text(s, int(i) + 1, std::get<std::string>(params[i]).data(),
                           static_cast<int>(std::get<std::string>(params[i]).size()), SQLITE_STATIC);
  }
  return s;
}

// Runs our own writing statements on db, inside the caller's transaction.
bool applyChanges(sqlite3* db, StatementCache& cache, const std::vector<SqlChange>& changes) {
  try {
    for (const auto& change : changes) {
      sqlite3_stmt* s = bound(db, cache, change.sql, change.params);
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// What the rollups and the id bounds of the days gain from stored reports.
struct Tallies {
  RollupDelta rollups;
  IdDays ids;
  void add(const NewReport& report, std::int64_t id) {
    rollups.add(rollupSourceOf(report), +1);
    ids.add(report.receivedAtMs, id);
  }
  bool apply(sqlite3* db, StatementCache& cache) const {
    return applyChanges(db, cache, rollups.statements(Dialect::sqlite, 1)) && applyChanges(db, cache, ids.statements());
  }
};

class SqliteStore final : public BatchWriter {
 public:
  SqliteStore(const StoreSettings& settings)
      : BatchWriter(settings.groupCommit, settings.maxBatch), path_(settings.database) {
    writer_ = openConnection(path_);
    try {
      exec(writer_, "PRAGMA journal_mode=WAL");
      exec(writer_, "PRAGMA synchronous=FULL");
      exec(writer_, "PRAGMA foreign_keys=ON");
      migrate(writer_);
      insertReport_ = std::make_unique<Statement>(writer_, insertReportSql(Dialect::sqlite).c_str());
      insertAnswer_ = std::make_unique<Statement>(writer_, insertAnswerSql(Dialect::sqlite).c_str());
      reader_ = openConnection(path_);
      exec(reader_, "PRAGMA query_only=ON");
      small_ = openConnection(path_);
      exec(small_, "PRAGMA synchronous=FULL");
    } catch (...) {
      insertReport_.reset();
      insertAnswer_.reset();
      sqlite3_close(small_);
      sqlite3_close(reader_);
      sqlite3_close(writer_);
      throw;
    }
    start();
  }

  ~SqliteStore() override {
    close();
    {
      std::lock_guard lock(readMutex_);
      readStatements_.clear();
      sqlite3_close(reader_);
    }
    std::lock_guard lock(smallMutex_);
    smallStatements_.clear();
    sqlite3_close(small_);
  }

  std::string describe() const override { return path_; }
  Dialect dialect() const override { return Dialect::sqlite; }

  void query(const std::string& sql, const std::vector<SqlValue>& params,
             const std::function<void(const SqlRow&)>& row) override {
    std::lock_guard lock(readMutex_);
    sqlite3_stmt* s = bound(reader_, readStatements_, sql, params);
    SqlRow values(static_cast<std::size_t>(sqlite3_column_count(s)));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (std::size_t c = 0; c < values.size(); ++c) values[c] = columnText(s, int(c));
      row(values);
    }
    sqlite3_reset(s);  // ends the implicit read transaction
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(reader_));
  }

  std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& params) override {
    std::lock_guard lock(smallMutex_);
    sqlite3_stmt* s = bound(small_, smallStatements_, sql, params);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(small_));
    return sqlite3_changes(small_);
  }

  std::size_t writeImported(const std::vector<ImportedReport>& reports) override {
    std::lock_guard lock(smallMutex_);
    // AUTOINCREMENT's counter follows an explicit id by itself.
    sqlite3_stmt* report = bound(small_, smallStatements_,
        std::string("INSERT OR IGNORE INTO reports (id, ") + kReportColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", {});
    sqlite3_stmt* answer = bound(small_, smallStatements_, insertAnswerSql(Dialect::sqlite), {});
    const auto fail = [this] {
      const std::string reason = sqlite3_errmsg(small_);
      sqlite3_exec(small_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw std::runtime_error("SQLite: " + reason);
    };
    if (sqlite3_exec(small_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    std::size_t written = 0;
    Tallies tallies;
    for (const auto& [id, r] : reports) {
      sqlite3_reset(report);
      sqlite3_bind_int64(report, 1, id);
      bindReport(report, 2, r);
      if (sqlite3_step(report) != SQLITE_DONE) fail();
      if (sqlite3_changes(small_) == 0) continue;  // already stored
      ++written;
      if (!insertAnswers(answer, id, r.fields.probe.answers)) fail();
      tallies.add(r, id);  // only what was written: an id already stored was counted then
    }
    sqlite3_reset(report);
    sqlite3_reset(answer);
    if (!tallies.apply(small_, smallStatements_)) fail();
    if (sqlite3_exec(small_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    return written;
  }

  void updateDerived(const std::vector<DerivedUpdate>& updates) override {
    std::lock_guard lock(smallMutex_);
    sqlite3_stmt* update = bound(small_, smallStatements_, updateDerivedSql(Dialect::sqlite), {});
    const auto fail = [this] {
      const std::string reason = sqlite3_errmsg(small_);
      sqlite3_exec(small_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw std::runtime_error("SQLite: " + reason);
    };
    if (sqlite3_exec(small_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    for (const auto& [id, d] : updates) {
      sqlite3_reset(update);
      bindText(update, 1, d.publicCarrier);
      bindText(update, 2, d.probeServer);
      bindText(update, 3, d.probeOutcome);
      bindText(update, 4, d.egressMatch);
      bindText(update, 5, d.schoolKey);
      sqlite3_bind_int64(update, 6, id);
      if (sqlite3_step(update) != SQLITE_DONE) fail();
    }
    sqlite3_reset(update);
    if (sqlite3_exec(small_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }

  std::vector<StoredReport> reportsAfter(std::int64_t afterId, std::size_t limit) override {
    std::lock_guard lock(readMutex_);
    std::vector<StoredReport> out;
    Statement reports(reader_, reportsAfterSql(Dialect::sqlite).c_str());
    Statement answers(reader_, answersOfSql(Dialect::sqlite).c_str());
    exec(reader_, "BEGIN");
    sqlite3_bind_int64(reports.get(), 1, afterId);
    sqlite3_bind_int64(reports.get(), 2, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(reports.get()) == SQLITE_ROW) {
      StoredReport r;
      r.id = sqlite3_column_int64(reports.get(), 0);
      r.receivedAtMs = sqlite3_column_int64(reports.get(), 1);
      r.clientAddress = columnText(reports.get(), 2);
      for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = columnText(reports.get(), 3 + int(i));
      r.probeFailed = sqlite3_column_int(reports.get(), 11) != 0;
      r.rawBody = columnText(reports.get(), 12);
      sqlite3_bind_int64(answers.get(), 1, r.id);
      while (sqlite3_step(answers.get()) == SQLITE_ROW)
        r.answers.push_back({columnText(answers.get(), 0), columnText(answers.get(), 1)});
      sqlite3_reset(answers.get());
      out.push_back(std::move(r));
    }
    exec(reader_, "COMMIT");
    return out;
  }

 protected:
  bool writeBatch(std::vector<Pending>& batch) override {
    if (sqlite3_exec(writer_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    Tallies tallies;
    for (auto& p : batch) {
      if (!insert(p)) {
        sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
      tallies.add(p.report, *p.id);
    }
    if (!tallies.apply(writer_, writeStatements_) ||
        sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return true;
  }

  bool rebuild() override {
    if (sqlite3_exec(writer_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    std::vector<std::string> steps = rebuildRollupsSql(Dialect::sqlite);
    steps.push_back("DELETE FROM report_id_days");
    steps.push_back(IdDays::rebuildSql());
    for (const auto& step : steps) {
      if (sqlite3_exec(writer_, step.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
    if (sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return true;
  }

  std::optional<std::size_t> deleteBatch(std::int64_t cutoffMs, std::size_t limit) override {
    if (sqlite3_exec(writer_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    const auto deleted = deleteOldest(cutoffMs, limit);
    if (!deleted || sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
      return std::nullopt;
    }
    return deleted;
  }

  void finish() override {
    writeStatements_.clear();
    insertReport_.reset();
    insertAnswer_.reset();
    sqlite3_close(writer_);
    writer_ = nullptr;
  }

 private:
  std::string path_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  std::mutex readMutex_;
  StatementCache readStatements_;
  // Small writes outside the report batches (sessions) on a connection of
  // their own; SQLite's busy timeout queues them behind a batch.
  sqlite3* small_ = nullptr;
  std::mutex smallMutex_;
  StatementCache smallStatements_;
  std::unique_ptr<Statement> insertReport_;
  std::unique_ptr<Statement> insertAnswer_;
  StatementCache writeStatements_;  // rollups and retention

  // Inside the caller's transaction.
  std::optional<std::size_t> deleteOldest(std::int64_t cutoffMs, std::size_t limit) {
    try {
      sqlite3_stmt* pick =
          bound(writer_, writeStatements_, oldestReportsSql(Dialect::sqlite), {cutoffMs, std::int64_t(limit)});
      std::vector<std::pair<std::int64_t, RollupSource>> old;
      int rc;
      while ((rc = sqlite3_step(pick)) == SQLITE_ROW)
        old.push_back({sqlite3_column_int64(pick, 0),
                       {sqlite3_column_int64(pick, 1), columnText(pick, 2), columnText(pick, 3), columnText(pick, 4),
                        columnText(pick, 5), {}, columnText(pick, 6), columnText(pick, 7), columnText(pick, 8),
                        columnText(pick, 9)}});
      sqlite3_reset(pick);
      if (rc != SQLITE_DONE) return std::nullopt;
      RollupDelta rollups;
      for (auto& [id, source] : old) {
        sqlite3_stmt* answers = bound(writer_, writeStatements_, answersOfSql(Dialect::sqlite), {id});
        while ((rc = sqlite3_step(answers)) == SQLITE_ROW) source.carriers.push_back(columnText(answers, 1));
        sqlite3_reset(answers);
        if (rc != SQLITE_DONE) return std::nullopt;
        rollups.add(source, -1);
        // The answers go with it (ON DELETE CASCADE).
        sqlite3_stmt* remove = bound(writer_, writeStatements_, "DELETE FROM reports WHERE id = ?", {id});
        rc = sqlite3_step(remove);
        sqlite3_reset(remove);
        if (rc != SQLITE_DONE) return std::nullopt;
      }
      if (!applyChanges(writer_, writeStatements_, rollups.statements(Dialect::sqlite, 1))) return std::nullopt;
      return old.size();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  bool insert(Pending& p) {
    const NewReport& r = p.report;
    sqlite3_stmt* s = insertReport_->get();
    sqlite3_reset(s);
    bindReport(s, 1, r);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    const std::int64_t id = sqlite3_last_insert_rowid(writer_);
    if (!insertAnswers(insertAnswer_->get(), id, r.fields.probe.answers)) return false;
    p.id = id;
    return true;
  }
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const StoreSettings& settings) {
  return std::make_unique<SqliteStore>(settings);
}

}  // namespace collector

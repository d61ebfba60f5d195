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
  exec(db, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
  Statement current(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  sqlite3_step(current.get());
  const int have = sqlite3_column_int(current.get(), 0);
  const auto steps = migrations(Dialect::sqlite);
  const int known = static_cast<int>(steps.size());
  if (have > known)
    throw std::runtime_error("the database has schema version " + std::to_string(have) +
                             ", newer than this collector knows (" + std::to_string(known) + ")");
  for (int version = have + 1; version <= known; ++version) {
    exec(db, "BEGIN IMMEDIATE");
    try {
      exec(db, steps[version - 1].c_str());
      Statement mark(db, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, strftime('%s','now'))");
      sqlite3_bind_int(mark.get(), 1, version);
      if (sqlite3_step(mark.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string columnText(sqlite3_stmt* stmt, int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
  return data ? std::string(data, sqlite3_column_bytes(stmt, index)) : std::string();
}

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
    } catch (...) {
      insertReport_.reset();
      insertAnswer_.reset();
      sqlite3_close(reader_);
      sqlite3_close(writer_);
      throw;
    }
    start();
  }

  ~SqliteStore() override {
    close();
    std::lock_guard lock(readMutex_);
    readStatements_.clear();
    sqlite3_close(reader_);
  }

  std::string describe() const override { return path_; }
  Dialect dialect() const override { return Dialect::sqlite; }

  void query(const std::string& sql, const std::vector<SqlValue>& params,
             const std::function<void(const SqlRow&)>& row) override {
    std::lock_guard lock(readMutex_);
    auto& cached = readStatements_[sql];
    if (!cached) cached = std::make_unique<Statement>(reader_, sql.c_str());
    sqlite3_stmt* s = cached->get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(s, int(i) + 1, *n);
      else bindText(s, int(i) + 1, std::get<std::string>(params[i]));
    }
    SqlRow values(static_cast<std::size_t>(sqlite3_column_count(s)));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (std::size_t c = 0; c < values.size(); ++c) values[c] = columnText(s, int(c));
      row(values);
    }
    sqlite3_reset(s);  // ends the implicit read transaction
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(reader_));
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
    RollupDelta rollups;
    for (auto& p : batch) {
      if (!insert(p)) {
        sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
      rollups.add(rollupSourceOf(p.report), +1);
    }
    if (!apply(rollups) || sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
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
  std::map<std::string, std::unique_ptr<Statement>> readStatements_;
  std::unique_ptr<Statement> insertReport_;
  std::unique_ptr<Statement> insertAnswer_;
  std::map<std::string, std::unique_ptr<Statement>> writeStatements_;  // SQL text -> statement

  sqlite3_stmt* writeStatement(const std::string& sql) {
    auto& cached = writeStatements_[sql];
    if (!cached) cached = std::make_unique<Statement>(writer_, sql.c_str());
    sqlite3_stmt* s = cached->get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }

  void bind(sqlite3_stmt* s, const std::vector<SqlValue>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(s, int(i) + 1, *n);
      else bindText(s, int(i) + 1, std::get<std::string>(params[i]));
    }
  }

  bool apply(const RollupDelta& rollups) {
    try {
      for (const auto& change : rollups.statements(Dialect::sqlite, 1)) {
        sqlite3_stmt* s = writeStatement(change.sql);
        bind(s, change.params);
        if (sqlite3_step(s) != SQLITE_DONE) return false;
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Inside the caller's transaction.
  std::optional<std::size_t> deleteOldest(std::int64_t cutoffMs, std::size_t limit) {
    try {
      sqlite3_stmt* pick = writeStatement(
          "SELECT id, received_at, school, public_ip, configured_dns, probe_failed FROM reports"
          " WHERE received_at < ? ORDER BY received_at LIMIT ?");
      sqlite3_bind_int64(pick, 1, cutoffMs);
      sqlite3_bind_int64(pick, 2, static_cast<sqlite3_int64>(limit));
      std::vector<std::pair<std::int64_t, RollupSource>> old;
      int rc;
      while ((rc = sqlite3_step(pick)) == SQLITE_ROW)
        old.push_back({sqlite3_column_int64(pick, 0),
                       {sqlite3_column_int64(pick, 1), columnText(pick, 2), columnText(pick, 3), columnText(pick, 4),
                        sqlite3_column_int(pick, 5) != 0, {}}});
      sqlite3_reset(pick);
      if (rc != SQLITE_DONE) return std::nullopt;
      RollupDelta rollups;
      for (auto& [id, source] : old) {
        sqlite3_stmt* answers = writeStatement(answersOfSql(Dialect::sqlite));
        sqlite3_bind_int64(answers, 1, id);
        while ((rc = sqlite3_step(answers)) == SQLITE_ROW) source.carriers.push_back(columnText(answers, 1));
        sqlite3_reset(answers);
        if (rc != SQLITE_DONE) return std::nullopt;
        rollups.add(source, -1);
        // The answers go with it (ON DELETE CASCADE).
        sqlite3_stmt* remove = writeStatement("DELETE FROM reports WHERE id = ?");
        sqlite3_bind_int64(remove, 1, id);
        if (sqlite3_step(remove) != SQLITE_DONE) return std::nullopt;
      }
      if (!apply(rollups)) return std::nullopt;
      return old.size();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  bool insert(Pending& p) {
    const NewReport& r = p.report;
    sqlite3_stmt* s = insertReport_->get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, r.receivedAtMs);
    bindText(s, 2, r.clientAddress);
    for (std::size_t i = 0; i < r.fields.values.size(); ++i) bindText(s, 3 + int(i), r.fields.values[i]);
    sqlite3_bind_int(s, 11, r.fields.probe.failed ? 1 : 0);
    sqlite3_bind_int64(s, 12, static_cast<sqlite3_int64>(r.fields.probe.answers.size()));
    sqlite3_bind_blob(s, 13, r.rawBody.data(), static_cast<int>(r.rawBody.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    const std::int64_t id = sqlite3_last_insert_rowid(writer_);
    sqlite3_stmt* a = insertAnswer_->get();
    int position = 0;
    for (const auto& answer : r.fields.probe.answers) {
      sqlite3_reset(a);
      sqlite3_bind_int64(a, 1, id);
      sqlite3_bind_int(a, 2, position++);
      bindText(a, 3, answer.address);
      bindText(a, 4, answer.carrier);
      if (sqlite3_step(a) != SQLITE_DONE) return false;
    }
    p.id = id;
    return true;
  }
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const StoreSettings& settings) {
  return std::make_unique<SqliteStore>(settings);
}

}  // namespace collector

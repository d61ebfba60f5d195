// SQLite backend: one file, WAL, every report on disk before it is
// acknowledged. The writer thread owns the write connection; readers get
// their own connection, which WAL lets run beside the writer.
//
// Under group commit the writer commits without waiting for the disk
// (synchronous=NORMAL, which in WAL mode keeps every commit whole) and a
// sync thread flushes the WAL before the batch is acknowledged, so the
// writer inserts the next batch while the last one's flush runs. A report
// is still on disk before its 200: only the wait is moved off the writer.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "store/batch_writer.h"
#include "store/body_pack.h"
#include "store/report_member.h"
#include "store/rollups.h"
#include "store/schema.h"
#include "store/sqlite_wal_writes.h"

namespace collector {
namespace {

// What a connection's last failure says, as the store reports it.
std::runtime_error errorOf(sqlite3* db) { return std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db)); }

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw errorOf(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// report_member(raw_body, name): a member of a stored body, for queries
// typed by hand, and for the generated columns of migration "one copy",
// which an older database has until "one copy everywhere" drops them.
void reportMemberFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* body = static_cast<const char*>(sqlite3_value_blob(args[0]));
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  if (!body || !name) return sqlite3_result_null(context);
  const std::string_view stored(body, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  std::optional<std::string> value;
  try {
    value = isPackedBody(stored) ? reportMember(unpackBody(stored), name) : reportMember(stored, name);
  } catch (const std::exception& e) {
    return sqlite3_result_error(context, e.what(), -1);
  }
  if (!value) return sqlite3_result_null(context);
  sqlite3_result_text64(context, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// report_body(raw_body): the body as received, whichever way it is kept.
void reportBodyFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* body = static_cast<const char*>(sqlite3_value_blob(args[0]));
  const std::string_view stored(body ? body : "", static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  if (!body || !isPackedBody(stored)) return sqlite3_result_value(context, args[0]);
  try {
    const std::string unpacked = unpackBody(stored);
    sqlite3_result_blob64(context, unpacked.data(), unpacked.size(), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

// Waiting for another connection's write lock: SQLite's own busy timeout
// sleeps longer and longer between tries (up to 100 ms), and a writer that
// takes the lock again soon after it let go (a relabel in another process,
// batch after batch) can then keep it for seconds. Trying every millisecond
// takes the lock at the first gap, so a writer waits one transaction of the
// other's at most; after 10 s it gives up as before.
int waitForLock(void*, int tries) {
  constexpr int kMaxTries = 10'000;
  if (tries >= kMaxTries) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

sqlite3* openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 sqliteWalWritesVfs());
  if (rc != SQLITE_OK) {
    const std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error("cannot open SQLite database " + path + ": " + reason);
  }
  sqlite3_busy_handler(db, waitForLock, nullptr);
  sqlite3_create_function(db, "report_member", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                          reportMemberFunction, nullptr, nullptr);
  sqlite3_create_function(db, "report_body", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                          reportBodyFunction, nullptr, nullptr);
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

// After a failed step inside a transaction: the transaction is undone and
// the reason thrown.
[[noreturn]] void rollBackAndThrow(sqlite3* db) {
  auto error = errorOf(db);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  throw error;
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A report's stored columns in the order of insertReportSql, from
// placeholder `first` on (an import binds the id before them).
void bindReport(sqlite3_stmt* stmt, int first, const NewReport& r) {
  int at = first;
  for (std::size_t c = 0; c < kReportColumnCount; ++c) {
    const std::string_view column = kReportColumnNames[c];
    if (!storesColumn(column)) continue;
    const int i = at++;
    if (column == "received_at") sqlite3_bind_int64(stmt, i, r.receivedAtMs);
    else if (column == "client_ip") bindText(stmt, i, r.clientAddress);
    else if (c >= 2 && c < 2 + kReportKeys.size()) bindText(stmt, i, r.fields.values[c - 2]);
    else if (column == "probe_failed") sqlite3_bind_int(stmt, i, r.fields.probe.failed ? 1 : 0);
    else if (column == "answer_count") sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(r.fields.probe.answers.size()));
    else if (column == "raw_body") {
      const std::string& body = r.storedBody.empty() ? r.rawBody : r.storedBody;
      sqlite3_bind_blob(stmt, i, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    }
    else if (column == "public_carrier") bindText(stmt, i, r.derived.publicCarrier);
    else if (column == "probe_server") bindText(stmt, i, r.derived.probeServer);
    else if (column == "probe_outcome") bindText(stmt, i, r.derived.probeOutcome);
    else if (column == "egress_match") bindText(stmt, i, r.derived.egressMatch);
    else if (column == "school_key") bindText(stmt, i, r.derived.schoolKey);
  }
}

// One answer's row in the order of insertAnswerSql, from placeholder
// `first` on (an import binds several rows in one statement).
void bindAnswer(sqlite3_stmt* stmt, int first, std::int64_t reportId, int position, const ProbeAnswer& a) {
  sqlite3_bind_int64(stmt, first, reportId);
  sqlite3_bind_int(stmt, first + 1, position);
  bindText(stmt, first + 2, a.address);
  bindText(stmt, first + 3, a.carrier);
}

// The report's probe answers, in order; false when a row cannot be written.
bool insertAnswers(sqlite3_stmt* stmt, std::int64_t reportId, const std::vector<ProbeAnswer>& answers) {
  int position = 0;
  for (const auto& a : answers) {
    sqlite3_reset(stmt);
    bindAnswer(stmt, 1, reportId, position++, a);
    if (sqlite3_step(stmt) != SQLITE_DONE) return false;
  }
  return true;
}

std::string columnText(sqlite3_stmt* stmt, int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
  return data ? std::string(data, sqlite3_column_bytes(stmt, index)) : std::string();
}

// A connection and the statements prepared on it, each kept by its text.
struct Connection {
  sqlite3* db = nullptr;
  std::map<std::string, std::unique_ptr<Statement>> statements;

  // The cached statement for sql, reset and with params bound.
  sqlite3_stmt* bound(const std::string& sql, const std::vector<SqlValue>& params) {
    auto& cached = statements[sql];
    if (!cached) cached = std::make_unique<Statement>(db, sql.c_str());
    sqlite3_stmt* s = cached->get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(s, int(i) + 1, *n);
      else bindText(s, int(i) + 1, std::get<std::string>(params[i]));
    }
    return s;
  }

  // Runs sql with params, each row to rows; false when it fails.
  bool run(const std::string& sql, const std::vector<SqlValue>& params,
           const std::function<void(const SqlRow&)>* rows) {
    sqlite3_stmt* s = bound(sql, params);
    SqlRow values(static_cast<std::size_t>(sqlite3_column_count(s)));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (!rows) continue;
      for (std::size_t c = 0; c < values.size(); ++c) values[c] = columnText(s, int(c));
      (*rows)(values);
    }
    sqlite3_reset(s);  // ends an implicit read transaction
    return rc == SQLITE_DONE;
  }

  void close() {
    statements.clear();
    sqlite3_close(db);
    db = nullptr;
  }
};

class SqliteStore final : public BatchWriter {
 public:
  SqliteStore(const StoreSettings& settings)
      : BatchWriter(settings.groupCommit, settings.maxBatch), path_(settings.database),
        importWalPages_(std::max(settings.importWalPages, 1)) {
    writer_.db = openConnection(path_);
    try {
      // The mode the file is in afterwards: WAL, unless the file system
      // cannot give it the shared memory WAL needs.
      std::string mode;
      const std::function<void(const SqlRow&)> modeRow = [&](const SqlRow& row) { mode = row.at(0); };
      if (!writer_.run("PRAGMA journal_mode=WAL", {}, &modeRow))
        throw errorOf(writer_.db);
      exec(writer_.db, "PRAGMA synchronous=FULL");
      exec(writer_.db, "PRAGMA foreign_keys=ON");
      exec(writer_.db, kWriterCache);
      migrate();
      settleAtOpen();
      insertReport_ = std::make_unique<Statement>(writer_.db, insertReportSql(Dialect::sqlite).c_str());
      insertAnswer_ = std::make_unique<Statement>(writer_.db, insertAnswerSql(Dialect::sqlite).c_str());
      reader_.db = openConnection(path_);
      exec(reader_.db, "PRAGMA query_only=ON");
      small_.db = openConnection(path_);
      exec(small_.db, "PRAGMA synchronous=FULL");
      exec(small_.db, "PRAGMA foreign_keys=ON");
      exec(small_.db, kWriterCache);
      // Only a file in WAL mode has a WAL of its own to flush; any other
      // commits as it always did.
      walMode_ = mode == "wal";
      if (settings.groupCommit && walMode_) {
        exec(writer_.db, "PRAGMA synchronous=NORMAL");
        startCheckpoints();
        // Two flushers: on a disk whose flush takes longer than a batch's
        // write, a batch committed while one flush runs begins the next at
        // once rather than waiting for it to end (fdatasync calls on one
        // file overlap, each covering what was written before it began).
        deferDurability(2);
        holdTallies();
      }
    } catch (...) {
      stopCheckpoints();
      insertReport_.reset();
      insertAnswer_.reset();
      small_.close();
      reader_.close();
      writer_.close();
      throw;
    }
    start();
  }

  ~SqliteStore() override {
    close();
    {
      std::lock_guard lock(readMutex_);
      reader_.close();
    }
    std::lock_guard lock(smallMutex_);
    if (importFlush_.valid()) importFlush_.wait();  // it uses the WAL's descriptor, kept below
    small_.close();
  }

  std::string describe() const override { return path_; }
  Dialect dialect() const override { return Dialect::sqlite; }
  void prepare(NewReport& report) const override {
    if (auto packed = packBody(report.rawBody)) report.storedBody = std::move(*packed);
  }

  void query(const std::string& sql, const std::vector<SqlValue>& params,
             const std::function<void(const SqlRow&)>& row) override {
    settleBeforeReading(sql);
    std::lock_guard lock(readMutex_);
    if (!reader_.run(sql, params, &row)) throw errorOf(reader_.db);
  }

  std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& params) override {
    std::lock_guard lock(smallMutex_);
    if (!small_.run(sql, params, nullptr)) throw errorOf(small_.db);
    return sqlite3_changes(small_.db);
  }

  // BEGIN IMMEDIATE takes the file's write lock before the statement reads
  // anything (waiting for it as every writer does), so the statement sees
  // whatever any other connection or process wrote last.
  std::int64_t executeExclusive(const std::string& sql, const std::vector<SqlValue>& params) override {
    std::lock_guard lock(smallMutex_);
    sqlite3* db = small_.db;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw errorOf(db);
    if (!small_.run(sql, params, nullptr)) rollBackAndThrow(db);
    const std::int64_t changed = sqlite3_changes(db);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) rollBackAndThrow(db);
    return changed;
  }

  std::size_t importReports(const std::vector<ImportedReport>& reports, RollupDelta tallies) override {
    const std::size_t written = importTransaction([&](const auto& write) { write(reports, std::move(tallies)); });
    finishImport();
    return written;
  }

  // Each part's rows go in as it comes, so the caller checks the next part
  // meanwhile; the rollups' upserts and the commit come once at the end.
  std::size_t importParts(const std::function<bool(ImportPart&)>& next) override {
    return importTransaction([&](const auto& write) {
      for (ImportPart part; next(part); part = ImportPart{}) write(part.reports, std::move(part.tallies));
    });
  }

  void finishImport() override {
    std::lock_guard lock(smallMutex_);
    awaitImportFlush();
  }

  // feed(write) calls write(reports, tallies) for each part of one
  // transaction.
  //
  // The rows go in kImportRowsPerInsert to a statement: a statement's own
  // work (opening the table and its eight indexes, AUTOINCREMENT's counter,
  // the step itself) is then done once for them, not once each, and that
  // was a good share of a small report's cost.
  //
  // Ids above every stored one, rising within a statement, cannot clash
  // with a stored row or with each other (the usual case: an export read
  // into a new store, or into one older than it): such rows go in without
  // the insert answering what it wrote. Any other statement ignores the ids
  // already stored and answers those it wrote. The rows that cannot clash,
  // and the answers, go in by INSERT OR FAIL: a clash would still fail the
  // transaction, and a statement that fails is not undone row by row, so
  // SQLite keeps no journal of it (with that journal, a plain INSERT of 16
  // rows was slower than the one that answers its ids).
  //
  // The answers are written only for reports the same statement has just
  // written, so the transaction runs without the foreign-key check of each
  // answer's report (a lookup per answer).
  //
  // In WAL mode a block commits without waiting for the disk (as a batch
  // does under group commit) and a thread flushes the WAL while the next
  // block goes in; that block commits only once the flush before it has
  // succeeded, and finishImport waits for the last one. A block of 64 MB
  // took about 100 ms to commit, 60 of them in the flush.
  //
  // Both pragmas take effect only outside a transaction, and the connection
  // has them back afterwards.
  template <class Feed>
  std::size_t importTransaction(const Feed& feed) {
    std::lock_guard lock(smallMutex_);
    sqlite3* db = small_.db;
    checkpointIfFarBehind(db, importWalPages_, true);
    exec(db, "PRAGMA foreign_keys=OFF");
    struct PragmasBack {
      sqlite3* db;
      ~PragmasBack() {
        sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      }
    } pragmasBack{db};
    if (walMode_) exec(db, "PRAGMA synchronous=NORMAL");
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) throw errorOf(db);
    std::int64_t highest = 0;  // no stored id is above it
    const std::function<void(const SqlRow&)> highestRow = [&](const SqlRow& row) {
      if (!row.at(0).empty()) highest = std::stoll(row[0]);
    };
    if (!small_.run("SELECT max(id) FROM reports", {}, &highestRow)) rollBackAndThrow(db);
    std::size_t count = 0;
    IdDays ids;
    RollupDelta rollups;
    std::future<RollupDelta> summing;
    std::vector<std::int64_t> stored;  // the ids a statement wrote
    struct Answer {
      std::int64_t report;
      int position;
      const ProbeAnswer* value;
    };
    std::vector<Answer> answers;
    try {
      feed([&](const std::vector<ImportedReport>& reports, RollupDelta tallies) {
        for (const auto& r : reports)
          if (r.id < 1 || r.id > kMaxReportId)
            throw std::runtime_error("report id " + std::to_string(r.id) + " is out of range");
        // The parts' tallies are summed on a thread beside this one, part
        // after part, while the rows go in: only what was written (an id
        // already stored was counted then), so when every id of a part is
        // new, its tallies go to the sum at once, and otherwise once its rows
        // are in.
        const auto addToSum = [&](RollupDelta part) {
          summing = std::async(std::launch::async, [before = std::move(summing), part = std::move(part)]() mutable {
            RollupDelta sum = before.valid() ? before.get() : RollupDelta{};
            sum.merge(std::move(part));
            return sum;
          });
        };
        // Whether the ids of reports [from, to) are above every stored one
        // and rising, so that none of them can clash.
        const auto fresh = [&](std::size_t from, std::size_t to) {
          if (from < to && reports[from].id <= highest) return false;
          for (std::size_t i = from + 1; i < to; ++i)
            if (reports[i].id <= reports[i - 1].id) return false;
          return true;
        };
        const bool allFresh = fresh(0, reports.size());
        if (allFresh) addToSum(std::move(tallies));
        std::vector<bool> written(reports.size());
        for (std::size_t from = 0; from < reports.size(); from += kImportRowsPerInsert) {
          const std::size_t rows = std::min(kImportRowsPerInsert, reports.size() - from);
          const bool newIds = allFresh || fresh(from, from + rows);
          sqlite3_stmt* reportInsert =
              newIds ? importStatement(importNewReports_, rows, [](int n) {
                         return "INSERT OR FAIL" + insertReportSql(Dialect::sqlite, true, n).substr(6);
                       })
                     : importStatement(importReports_, rows, [](int n) {
                         return "INSERT OR IGNORE" + insertReportSql(Dialect::sqlite, true, n).substr(6) +
                                " RETURNING id";
                       });
          for (std::size_t i = 0; i < rows; ++i) {
            const int first = 1 + static_cast<int>(i) * importColumns_;
            sqlite3_bind_int64(reportInsert, first, reports[from + i].id);
            bindReport(reportInsert, first + 1, reports[from + i].report);
          }
          stored.clear();
          stepBoundInPlace(reportInsert, [&] { stored.push_back(sqlite3_column_int64(reportInsert, 0)); });
          for (std::size_t i = from; i < from + rows; ++i) {
            if (newIds) stored.push_back(reports[i].id);
            highest = std::max(highest, reports[i].id);  // stored now, by this statement or before it
          }
          // An id already stored is ignored, and so is the second of an id
          // that comes twice: each id the insert answers is the first of
          // its reports.
          answers.clear();
          for (std::size_t i = from; i < from + rows; ++i) {
            const auto found = std::find(stored.begin(), stored.end(), reports[i].id);
            if (found == stored.end()) continue;
            *found = 0;
            written[i] = true;
            ++count;
            const auto& [id, r] = reports[i];
            ids.add(r.receivedAtMs, id);
            int position = 0;
            for (const auto& a : r.fields.probe.answers) answers.push_back({id, position++, &a});
          }
          for (std::size_t a = 0; a < answers.size(); a += kImportRowsPerInsert) {
            const std::size_t n = std::min(kImportRowsPerInsert, answers.size() - a);
            sqlite3_stmt* answerInsert = importStatement(importAnswers_, n, [](int k) {
              return "INSERT OR FAIL" + insertAnswerSql(Dialect::sqlite, k).substr(6);
            });
            for (std::size_t j = 0; j < n; ++j) {
              const Answer& answer = answers[a + j];
              bindAnswer(answerInsert, 1 + 4 * static_cast<int>(j), answer.report, answer.position, *answer.value);
            }
            stepBoundInPlace(answerInsert, [] {});
          }
        }
        if (!allFresh) addToSum(importedTallies(reports, written, std::move(tallies)));
      });
      if (summing.valid()) rollups = summing.get();
      for (const auto& changes : {rollups.statements(Dialect::sqlite, rollupRowsPerStatement()), ids.statements()})
        for (const auto& change : changes)
          if (!small_.run(change.sql, change.params, nullptr)) throw errorOf(db);
      awaitImportFlush();
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw errorOf(db);
      if (walMode_) importFlush_ = std::async(std::launch::async, [this] { return flushWal(); });
    } catch (...) {
      if (summing.valid()) summing.wait();
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return count;
  }

  // The flush of the last block an import committed (see importTransaction),
  // under smallMutex_: throws when it failed.
  std::future<bool> importFlush_;
  void awaitImportFlush() {
    if (importFlush_.valid() && !importFlush_.get())
      throw std::runtime_error("SQLite: cannot flush " + path_ + "-wal to the disk");
  }

  // Sixteen: the small reports' import went about a tenth faster than with
  // one to a statement; four were no faster than one, sixty-four no faster
  // than sixteen.
  static constexpr std::size_t kImportRowsPerInsert = 16;
  const int importColumns_ = 1 + storedColumnCount();  // a report's, the id first
  // The import's statements for 1..kImportRowsPerInsert rows, each made as
  // first needed by sql(rows): INSERT OR IGNORE of reports with their ids
  // (AUTOINCREMENT's counter follows an explicit id by itself), answering
  // the ids written; the insert of reports whose ids are new; and the
  // answers' insert.
  using ImportTexts = std::array<std::string, kImportRowsPerInsert + 1>;
  ImportTexts importReports_, importNewReports_, importAnswers_;
  template <class Sql>
  sqlite3_stmt* importStatement(ImportTexts& texts, std::size_t rows, const Sql& sql) {
    if (texts[rows].empty()) texts[rows] = sql(static_cast<int>(rows));
    return small_.bound(texts[rows], {});
  }

  // Steps a statement whose texts are bound in place (SQLITE_STATIC), row()
  // for each row it answers, and lets go of them whatever comes of it, so
  // that nothing points into a part once it is done with.
  template <class Row>
  void stepBoundInPlace(sqlite3_stmt* statement, const Row& row) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row();
    std::optional<std::runtime_error> failed;
    if (rc != SQLITE_DONE) failed = errorOf(small_.db);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (failed) throw *failed;
  }

  std::vector<StoredReport> reportsAfter(std::int64_t afterId, std::size_t limit) override {
    std::lock_guard lock(readMutex_);
    std::vector<StoredReport> out;
    exec(reader_.db, "BEGIN");
    const std::function<void(const SqlRow&)> report = [&](const SqlRow& row) { out.push_back(storedReportOf(row)); };
    bool ok = reader_.run(reportsAfterSql(Dialect::sqlite), {afterId, static_cast<std::int64_t>(limit)}, &report);
    for (std::size_t i = 0; ok && i < out.size(); ++i) {
      const std::function<void(const SqlRow&)> answer = [&](const SqlRow& row) { out[i].answers.push_back({row[0], row[1]}); };
      ok = reader_.run(answersOfSql(Dialect::sqlite), {out[i].id}, &answer);
    }
    const std::string reason = sqlite3_errmsg(reader_.db);
    exec(reader_.db, "COMMIT");
    if (!ok) throw std::runtime_error("SQLite: " + reason);
    return out;
  }

 protected:
  bool begin() override { return sqlite3_exec(writer_.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool commit() override { return sqlite3_exec(writer_.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
  void rollback() override { sqlite3_exec(writer_.db, "ROLLBACK", nullptr, nullptr, nullptr); }
  bool script(const std::string& sql) override {
    return sqlite3_exec(writer_.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  std::optional<std::int64_t> run(const std::string& sql, const std::vector<SqlValue>& params, const Rows* rows,
                                  bool) override {
    // Every text is prepared once and kept: on SQLite the rollups' are one
    // row each, so there are few of them.
    try {
      if (!writer_.run(sql, params, rows)) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return sqlite3_changes(writer_.db);
  }
  std::string writerError() const override { return errorOf(writer_.db).what(); }

  bool writeBatch(std::size_t, std::vector<Pending>& batch, const RollupDelta& rollups) override {
    checkpointIfFarBehind(writer_.db, kWriterCheckpointFrames, false);
    if (!begin()) return false;
    IdDays ids;
    for (auto& p : batch) {
      if (!insert(p)) {
        rollback();
        return false;
      }
      ids.add(p.report.receivedAtMs, *p.id);
    }
    if (!applyChanges(talliesChanges(rollups)) || !applyChanges(ids.statements()) || !commit()) {
      rollback();
      return false;
    }
    return true;
  }

  // SQLite runs inside this process: every batch commits in its one run, 0.
  std::optional<std::uint64_t> syncCommitted() override {
    if (!flushWal()) return std::nullopt;
    return 0;
  }

  void finish() override {
    settleAtClose();
    stopCheckpoints();
    insertReport_.reset();
    insertAnswer_.reset();
    writer_.close();
  }

 private:
  // fdatasync on the WAL file flushes every frame written to it, whichever
  // descriptor wrote them. The file stays while our connections are open;
  // should it have been made anew (its inode differs), it is opened again,
  // and its folder flushed so that the file itself survives a crash. The
  // flush itself runs outside the lock, so that the sync threads' flushes
  // overlap: each covers what was written before it began.
  bool flushWal() {
    std::shared_ptr<const WalFile> file;
    {
      std::lock_guard lock(walMutex_);
      const std::string wal = path_ + "-wal";
      struct stat named {}, held {};
      if (::stat(wal.c_str(), &named) != 0) return false;
      if (!wal_ || ::fstat(wal_->fd, &held) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        auto opened = std::make_shared<const WalFile>(fd);
        const auto slash = path_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        const bool ok = ::fsync(dir) == 0;
        ::close(dir);
        // Kept only once its folder is flushed, so that a failed flush of
        // the folder is tried again by the next flush.
        if (!ok) return false;
        wal_ = std::move(opened);
      }
      file = wal_;
    }
    return ::fdatasync(file->fd) == 0;
  }

  // The page cache of the two connections that write (64 MB, where SQLite's
  // own is 2 MB): the pages a batch or an import block touches in the eight
  // report indexes and the rollups lie all over the file, and once those no
  // longer fit, each row read its pages back from the file. It fills only
  // as pages are used.
  static constexpr const char* kWriterCache = "PRAGMA cache_size=-65536";
  std::string path_;
  const int importWalPages_;
  bool walMode_ = false;  // the file is in WAL mode (not where it cannot have the WAL's shared memory)
  Connection writer_;
  // Readers, beside the writer thanks to WAL.
  std::mutex readMutex_;
  Connection reader_;
  // Small writes outside the report batches (sessions, the import) on a
  // connection of their own; waitForLock queues them behind a batch.
  std::mutex smallMutex_;
  Connection small_;
  std::unique_ptr<Statement> insertReport_;
  std::unique_ptr<Statement> insertAnswer_;

  bool talliesHeld() override {
    bool held = false;
    const std::function<void(const SqlRow&)> row = [&](const SqlRow&) { held = true; };
    std::lock_guard lock(readMutex_);
    if (!reader_.run(kAnyTalliesHeldSql, {}, &row))
      throw errorOf(reader_.db);
    return held;
  }

  // The WAL file as the sync threads flush it (see syncCommitted): a
  // descriptor replaced while a flush still uses it is closed once that
  // flush is done with it.
  struct WalFile {
    int fd;
    explicit WalFile(int opened) : fd(opened) {}
    WalFile(const WalFile&) = delete;
    WalFile& operator=(const WalFile&) = delete;
    ~WalFile() { ::close(fd); }
  };
  std::mutex walMutex_;
  std::shared_ptr<const WalFile> wal_;

  // Checkpoints under group commit. SQLite's own run inside the commit that
  // fills the WAL past 1000 pages and copy every page back into the file
  // there, with two flushes: the writer, and every report waiting for it,
  // stood still for it. Here a thread of its own copies them back on a
  // connection of its own (a passive checkpoint runs beside the writer). The
  // WAL starts again from its beginning only once every frame is copied back
  // when the writer begins; should the background never catch up under
  // steady load, the writer copies the remainder itself between two batches.
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kWriterCheckpointFrames = 8 * kCheckpointFrames;
  Connection checkpointer_;
  std::thread checkpointThread_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  std::condition_variable checkpointDone_;
  bool checkpointWanted_ = false, checkpointsStop_ = false;
  bool checkpointRunning_ = false;  // one of ours is copying (the background's or a writer's)
  std::atomic<int> walFrames_ = 0;  // the WAL's length after the last commit of ours

  static int onWalCommit(void* self, sqlite3*, const char*, int frames) {
    auto* store = static_cast<SqliteStore*>(self);
    store->walFrames_ = frames;
    if (frames >= kCheckpointFrames) {
      std::lock_guard lock(store->checkpointMutex_);
      store->checkpointWanted_ = true;
      store->checkpointWake_.notify_one();
    }
    return SQLITE_OK;
  }

  void startCheckpoints() {
    checkpointer_.db = openConnection(path_);
    // A connection that has not read the file yet does not know it is in
    // WAL mode, and its checkpoints would do nothing.
    exec(checkpointer_.db, "PRAGMA journal_mode=WAL");
    // Also turns SQLite's own checkpoints off, on the writer and on the
    // connection an import writes its blocks through.
    sqlite3_wal_hook(writer_.db, onWalCommit, this);
    sqlite3_wal_hook(small_.db, onWalCommit, this);
    checkpointThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "store-checkpt");
      for (;;) {
        {
          std::unique_lock lock(checkpointMutex_);
          checkpointWake_.wait(lock, [&] { return (checkpointWanted_ && !checkpointRunning_) || checkpointsStop_; });
          if (checkpointsStop_) return;
          checkpointWanted_ = false;
          checkpointRunning_ = true;
        }
        sqlite3_wal_checkpoint_v2(checkpointer_.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        {
          std::lock_guard lock(checkpointMutex_);
          checkpointRunning_ = false;
        }
        checkpointDone_.notify_all();
      }
    });
  }

  void stopCheckpoints() {
    if (checkpointThread_.joinable()) {
      {
        std::lock_guard lock(checkpointMutex_);
        checkpointsStop_ = true;
        checkpointWake_.notify_one();
      }
      checkpointThread_.join();
    }
    checkpointer_.close();
  }

  // Before a transaction of ours, once the WAL is `frames` long: the rest of
  // what the background has not copied back, so that the transaction starts
  // the WAL again from its beginning (the hook that counts the frames is set
  // only when the background runs). Only one checkpoint runs at a time, and
  // SQLite answers a second one busy at once: while the background's runs, a
  // batch goes ahead and the next one tries again, but an import block waits
  // for it. Blocks follow one another without a pause, so the background
  // would otherwise always be copying when the next begins, and the WAL
  // would grow as large as everything imported.
  void checkpointIfFarBehind(sqlite3* db, int frames, bool wait) {
    if (walFrames_ < frames) return;
    {
      std::unique_lock lock(checkpointMutex_);
      if (wait) checkpointDone_.wait(lock, [this] { return !checkpointRunning_; });
      if (checkpointRunning_) return;
      checkpointRunning_ = true;  // the background's waits for ours
    }
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
      walFrames_ = 0;
    {
      std::lock_guard lock(checkpointMutex_);
      checkpointRunning_ = false;
    }
    checkpointWake_.notify_one();
    checkpointDone_.notify_all();
  }

  bool insert(Pending& p) {
    const NewReport& r = p.report;
    sqlite3_stmt* s = insertReport_->get();
    sqlite3_reset(s);
    bindReport(s, 1, r);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    const std::int64_t id = sqlite3_last_insert_rowid(writer_.db);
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

// PostgreSQL backend through libpq: the same tables as the SQLite file, every
// statement prepared, durability from the server's own commit (we insist on
// synchronous_commit for our sessions whatever the server default is).
#include <libpq-fe.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "store/batch_writer.h"
#include "store/database_url.h"
#include "store/rollups.h"
#include "store/schema.h"

namespace collector {
namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result wrap(PGresult* r) { return Result(r, &PQclear); }

bool succeeded(const Result& r) {
  const auto status = PQresultStatus(r.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

void execOrThrow(PGconn* conn, const char* sql) {
  auto r = wrap(PQexec(conn, sql));
  if (!succeeded(r)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
}

void prepareOrThrow(PGconn* conn, const char* name, const char* sql) {
  auto r = wrap(PQprepare(conn, name, sql, 0, nullptr));
  if (!succeeded(r)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
}

PGconn* connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string reason = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to PostgreSQL " + redactSecrets(url, url) + ": " +
                             redactSecrets(reason, url));
  }
  execOrThrow(conn, "SET synchronous_commit = on");
  return conn;
}

void migrate(PGconn* conn) {
  execOrThrow(conn, "BEGIN");
  try {
    // Two collectors starting together must not both migrate.
    execOrThrow(conn, "SELECT pg_advisory_xact_lock(7411260)");
    execOrThrow(conn, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
    auto current = wrap(PQexec(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
    if (!succeeded(current)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
    const int have = std::stoi(PQgetvalue(current.get(), 0, 0));
    const auto steps = migrations(Dialect::postgresql);
    const int known = static_cast<int>(steps.size());
    if (have > known)
      throw std::runtime_error("the database has schema version " + std::to_string(have) +
                               ", newer than this collector knows (" + std::to_string(known) + ")");
    for (int version = have + 1; version <= known; ++version) {
      execOrThrow(conn, steps[version - 1].c_str());
      const std::string v = std::to_string(version);
      const char* params[] = {v.c_str()};
      auto mark = wrap(PQexecParams(conn,
          "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, extract(epoch from now())::bigint)",
          1, nullptr, params, nullptr, nullptr, 0));
      if (!succeeded(mark)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
    }
    execOrThrow(conn, "COMMIT");
  } catch (...) {
    wrap(PQexec(conn, "ROLLBACK"));
    throw;
  }
}

std::string value(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column), PQgetlength(r, row, column));
}

class PostgresStore final : public BatchWriter {
 public:
  PostgresStore(const StoreSettings& settings)
      : BatchWriter(settings.groupCommit, settings.maxBatch), url_(settings.database) {
    writer_ = connect(url_);
    try {
      migrate(writer_);
      prepareWriter();
      reader_ = connect(url_);
      prepareReader();
    } catch (...) {
      PQfinish(reader_);
      PQfinish(writer_);
      throw;
    }
    start();
  }

  ~PostgresStore() override {
    close();
    std::lock_guard lock(readMutex_);
    PQfinish(reader_);
  }

  std::string describe() const override { return redactSecrets(url_, url_); }
  Dialect dialect() const override { return Dialect::postgresql; }

  void query(const std::string& sql, const std::vector<SqlValue>& params,
             const std::function<void(const SqlRow&)>& row) override {
    std::lock_guard lock(readMutex_);
    std::vector<std::string> texts;
    for (const auto& p : params)
      texts.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                               : std::get<std::string>(p));
    std::vector<const char*> values;
    for (const auto& t : texts) values.push_back(t.c_str());
    const auto execute = [&] {
      auto [named, fresh] = readStatements_.try_emplace(sql, "read_" + std::to_string(readStatements_.size()));
      if (fresh && !succeeded(wrap(PQprepare(reader_, named->second.c_str(), sql.c_str(), 0, nullptr)))) {
        readStatements_.erase(named);
        return wrap(nullptr);
      }
      return wrap(PQexecPrepared(reader_, named->second.c_str(), int(values.size()), values.data(), nullptr,
                                 nullptr, 0));
    };
    auto rows = execute();
    // As for reportsAfter: after a database restart, one new session and one more try.
    if (!succeeded(rows) && PQstatus(reader_) != CONNECTION_OK && reset(reader_, [this] { prepareReader(); }))
      rows = execute();
    if (!succeeded(rows)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(reader_));
    SqlRow out(static_cast<std::size_t>(PQnfields(rows.get())));
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      for (std::size_t c = 0; c < out.size(); ++c) out[c] = value(rows.get(), i, int(c));
      row(out);
    }
  }

  std::vector<StoredReport> reportsAfter(std::int64_t afterId, std::size_t limit) override {
    std::lock_guard lock(readMutex_);
    std::vector<StoredReport> out;
    const std::string after = std::to_string(afterId), count = std::to_string(limit);
    const char* params[] = {after.c_str(), count.c_str()};
    // Binary results only for the raw body; text for the rest.
    auto rows = wrap(PQexecPrepared(reader_, "reports_after", 2, params, nullptr, nullptr, 0));
    // A restarted database server shows up as a failed query; one new
    // session and one more try.
    if (!succeeded(rows) && PQstatus(reader_) != CONNECTION_OK && reset(reader_, [this] { prepareReader(); }))
      rows = wrap(PQexecPrepared(reader_, "reports_after", 2, params, nullptr, nullptr, 0));
    if (!succeeded(rows)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(reader_));
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      StoredReport r;
      r.id = std::stoll(value(rows.get(), i, 0));
      r.receivedAtMs = std::stoll(value(rows.get(), i, 1));
      r.clientAddress = value(rows.get(), i, 2);
      for (std::size_t k = 0; k < r.values.size(); ++k) r.values[k] = value(rows.get(), i, 3 + int(k));
      r.probeFailed = value(rows.get(), i, 11) != "0";
      r.rawBody = unescapeBytea(value(rows.get(), i, 12));
      const std::string id = std::to_string(r.id);
      const char* idParam[] = {id.c_str()};
      auto answers = wrap(PQexecPrepared(reader_, "answers_of", 1, idParam, nullptr, nullptr, 0));
      if (!succeeded(answers)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(reader_));
      for (int a = 0; a < PQntuples(answers.get()); ++a)
        r.answers.push_back({value(answers.get(), a, 0), value(answers.get(), a, 1)});
      out.push_back(std::move(r));
    }
    return out;
  }

 protected:
  bool writeBatch(std::vector<Pending>& batch) override {
    const auto renew = [this] { prepareWriter(); };
    if (PQstatus(writer_) != CONNECTION_OK && !reset(writer_, renew)) return false;
    if (!succeeded(wrap(PQexec(writer_, "BEGIN")))) {
      // The session died since the last batch (a restarted server): renew it
      // once, so the first report after an outage is not refused needlessly.
      if (PQstatus(writer_) == CONNECTION_OK || !reset(writer_, renew)) return false;
      if (!succeeded(wrap(PQexec(writer_, "BEGIN")))) return false;
    }
    for (auto& p : batch) {
      if (!insert(p)) {
        wrap(PQexec(writer_, "ROLLBACK"));
        return false;
      }
    }
    if (!applyRollups(batch)) {
      wrap(PQexec(writer_, "ROLLBACK"));
      return false;
    }
    return succeeded(wrap(PQexec(writer_, "COMMIT")));
  }

  std::optional<std::size_t> deleteBatch(std::int64_t cutoffMs, std::size_t limit) override {
    if (PQstatus(writer_) != CONNECTION_OK && !reset(writer_, [this] { prepareWriter(); })) return std::nullopt;
    if (!succeeded(wrap(PQexec(writer_, "BEGIN")))) return std::nullopt;
    const auto deleted = deleteOldest(cutoffMs, limit);
    if (!deleted || !succeeded(wrap(PQexec(writer_, "COMMIT")))) {
      wrap(PQexec(writer_, "ROLLBACK"));
      return std::nullopt;
    }
    return deleted;
  }

  void finish() override {
    PQfinish(writer_);
    writer_ = nullptr;
  }

 private:
  std::string url_;
  PGconn* writer_ = nullptr;
  PGconn* reader_ = nullptr;
  std::mutex readMutex_;
  std::map<std::string, std::string> readStatements_;  // SQL text -> prepared name

  std::map<std::string, std::string> writeStatements_;  // SQL text -> prepared name

  // Runs one statement of ours on the writer's session, prepared on first use.
  Result execWrite(const std::string& sql, const std::vector<SqlValue>& params) {
    auto [named, fresh] = writeStatements_.try_emplace(sql, "write_" + std::to_string(writeStatements_.size()));
    if (fresh && !succeeded(wrap(PQprepare(writer_, named->second.c_str(), sql.c_str(), 0, nullptr)))) {
      writeStatements_.erase(named);
      return wrap(nullptr);
    }
    std::vector<std::string> texts;
    for (const auto& p : params)
      texts.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                               : std::get<std::string>(p));
    std::vector<const char*> values;
    for (const auto& t : texts) values.push_back(t.c_str());
    return wrap(PQexecPrepared(writer_, named->second.c_str(), int(values.size()), values.data(), nullptr, nullptr, 0));
  }

  // The batch's rollup changes, summed and in key order, inside its transaction.
  bool applyRollups(const std::vector<Pending>& batch) {
    RollupDelta rollups;
    for (const auto& p : batch) rollups.add(rollupSourceOf(p.report), +1);
    return apply(rollups);
  }

  // One statement per table (the text varies with the row count, so it is
  // not prepared): a handful of round trips per batch, whatever its size.
  bool apply(const RollupDelta& rollups) {
    for (const auto& change : rollups.statements(Dialect::postgresql, 1000)) {
      std::vector<std::string> texts;
      for (const auto& p : change.params)
        texts.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                                 : std::get<std::string>(p));
      std::vector<const char*> values;
      for (const auto& t : texts) values.push_back(t.c_str());
      if (!succeeded(wrap(PQexecParams(writer_, change.sql.c_str(), int(values.size()), nullptr, values.data(),
                                       nullptr, nullptr, 0))))
        return false;
    }
    return true;
  }

  // Inside the caller's transaction. Rows another collector is deleting at
  // the same moment are skipped rather than waited for.
  std::optional<std::size_t> deleteOldest(std::int64_t cutoffMs, std::size_t limit) {
    auto picked = execWrite("SELECT id, received_at, school, public_ip, configured_dns, probe_failed FROM reports"
                            " WHERE received_at < $1 ORDER BY received_at LIMIT $2 FOR UPDATE SKIP LOCKED",
                            {cutoffMs, static_cast<std::int64_t>(limit)});
    if (!succeeded(picked)) return std::nullopt;
    const int rows = PQntuples(picked.get());
    if (rows == 0) return 0;
    std::map<std::int64_t, RollupSource> old;
    std::string ids = "{";
    for (int i = 0; i < rows; ++i) {
      const std::int64_t id = std::stoll(value(picked.get(), i, 0));
      old[id] = {std::stoll(value(picked.get(), i, 1)), value(picked.get(), i, 2), value(picked.get(), i, 3),
                 value(picked.get(), i, 4), value(picked.get(), i, 5) != "0", {}};
      ids += (i ? "," : "") + std::to_string(id);
    }
    ids += "}";
    auto answers = execWrite("SELECT report_id, carrier FROM probe_answers WHERE report_id = ANY($1::bigint[])"
                             " ORDER BY report_id, position",
                             {ids});
    if (!succeeded(answers)) return std::nullopt;
    for (int i = 0; i < PQntuples(answers.get()); ++i)
      old[std::stoll(value(answers.get(), i, 0))].carriers.push_back(value(answers.get(), i, 1));
    RollupDelta rollups;
    for (const auto& [id, source] : old) rollups.add(source, -1);
    // The answers go with them (ON DELETE CASCADE).
    if (!succeeded(execWrite("DELETE FROM reports WHERE id = ANY($1::bigint[])", {ids})) || !apply(rollups))
      return std::nullopt;
    return old.size();
  }

  void prepareWriter() {
    writeStatements_.clear();  // a new session has none of them
    prepareOrThrow(writer_, "insert_report", insertReportSql(Dialect::postgresql).c_str());
    prepareOrThrow(writer_, "insert_answer", insertAnswerSql(Dialect::postgresql).c_str());
  }

  void prepareReader() {
    readStatements_.clear();  // a new session has none of them
    prepareOrThrow(reader_, "reports_after", reportsAfterSql(Dialect::postgresql).c_str());
    prepareOrThrow(reader_, "answers_of", answersOfSql(Dialect::postgresql).c_str());
  }

  // A new session on a connection whose server went away, with the session
  // setting and prepared statements that the old one had.
  static bool reset(PGconn* conn, const std::function<void()>& prepare) {
    PQreset(conn);
    if (PQstatus(conn) != CONNECTION_OK) return false;
    try {
      execOrThrow(conn, "SET synchronous_commit = on");
      prepare();
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  static std::string unescapeBytea(const std::string& text) {
    std::size_t length = 0;
    unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
    if (!bytes) throw std::runtime_error("PostgreSQL: cannot decode bytea");
    std::string out(reinterpret_cast<char*>(bytes), length);
    PQfreemem(bytes);
    return out;
  }

  bool insert(Pending& p) {
    const NewReport& r = p.report;
    const std::string received = std::to_string(r.receivedAtMs);
    const std::string failed = r.fields.probe.failed ? "1" : "0";
    const std::string answerCount = std::to_string(r.fields.probe.answers.size());
    const char* values[13];
    int lengths[13] = {};
    int formats[13] = {};
    values[0] = received.c_str();
    values[1] = r.clientAddress.c_str();
    for (std::size_t i = 0; i < r.fields.values.size(); ++i) values[2 + i] = r.fields.values[i].c_str();
    values[10] = failed.c_str();
    values[11] = answerCount.c_str();
    values[12] = r.rawBody.data();
    lengths[12] = static_cast<int>(r.rawBody.size());
    formats[12] = 1;  // the raw body travels as bytes, untouched
    auto inserted = wrap(PQexecPrepared(writer_, "insert_report", 13, values, lengths, formats, 0));
    if (PQresultStatus(inserted.get()) != PGRES_TUPLES_OK || PQntuples(inserted.get()) != 1) return false;
    const std::string id = value(inserted.get(), 0, 0);
    int position = 0;
    for (const auto& answer : r.fields.probe.answers) {
      const std::string pos = std::to_string(position++);
      const char* a[] = {id.c_str(), pos.c_str(), answer.address.c_str(), answer.carrier.c_str()};
      if (!succeeded(wrap(PQexecPrepared(writer_, "insert_answer", 4, a, nullptr, nullptr, 0)))) return false;
    }
    p.id = std::stoll(id);
    return true;
  }
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings) {
  return std::make_unique<PostgresStore>(settings);
}

}  // namespace collector

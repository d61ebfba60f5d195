// PostgreSQL backend through libpq: the same tables as the SQLite file, every
// statement prepared, durability from the server's own commit (we insist on
// synchronous_commit for our sessions whatever the server default is).
#include <libpq-fe.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "store/batch_writer.h"
#include "store/database_url.h"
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

// "{"a","b"}": a text array literal, every element quoted.
std::string textArray(const std::vector<ProbeAnswer>& answers, std::string ProbeAnswer::*member) {
  std::string out = "{";
  for (const auto& a : answers) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : a.*member) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// The same for plain texts.
std::string arrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// One report as the parameters of the insert statements, in the order of
// insertReportSql (with the id first for an import), then the answers'
// addresses and carriers as two arrays: texts, but the raw body as bytes,
// untouched. Refers to `report`, which must outlive it.
class ReportParameters {
 public:
  ReportParameters(const NewReport& report, std::optional<std::int64_t> id) {
    if (id) texts_.push_back(std::to_string(*id));
    texts_.push_back(std::to_string(report.receivedAtMs));
    texts_.push_back(report.clientAddress);
    for (const auto& value : report.fields.values) texts_.push_back(value);
    texts_.push_back(report.fields.probe.failed ? "1" : "0");
    texts_.push_back(std::to_string(report.fields.probe.answers.size()));
    const std::size_t body = texts_.size();
    texts_.emplace_back();
    for (const std::string* derived : {&report.derived.publicCarrier, &report.derived.probeServer,
                                       &report.derived.probeOutcome, &report.derived.egressMatch,
                                       &report.derived.schoolKey})
      texts_.push_back(*derived);
    texts_.push_back(textArray(report.fields.probe.answers, &ProbeAnswer::address));
    texts_.push_back(textArray(report.fields.probe.answers, &ProbeAnswer::carrier));
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      values_.push_back(i == body ? report.rawBody.data() : texts_[i].c_str());
      lengths_.push_back(i == body ? static_cast<int>(report.rawBody.size()) : 0);
      formats_.push_back(i == body ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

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
    {
      std::lock_guard lock(readMutex_);
      PQfinish(reader_);
    }
    std::lock_guard lock(smallMutex_);
    if (small_) PQfinish(small_);
  }

  std::string describe() const override { return redactSecrets(url_, url_); }
  Dialect dialect() const override { return Dialect::postgresql; }

  void query(const std::string& sql, const std::vector<SqlValue>& params,
             const std::function<void(const SqlRow&)>& row) override {
    std::lock_guard lock(readMutex_);
    auto rows = run(reader_, readStatements_, sql, params, [this] { prepareReader(); });
    SqlRow out(static_cast<std::size_t>(PQnfields(rows.get())));
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      for (std::size_t c = 0; c < out.size(); ++c) out[c] = value(rows.get(), i, int(c));
      row(out);
    }
  }

  std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& params) override {
    std::lock_guard lock(smallMutex_);
    if (!small_) small_ = connect(url_);  // opened on first use: most instances never log anybody in
    auto done = run(small_, smallStatements_, sql, params, [this] { smallStatements_.clear(); });
    const char* changed = PQcmdTuples(done.get());
    return *changed ? std::stoll(changed) : 0;
  }

  std::size_t importReports(const std::vector<ImportedReport>& reports) override {
    std::lock_guard lock(smallMutex_);
    if (!small_) small_ = connect(url_);
    smallStatements_.clear();  // the statement below is prepared by name, not through run()
    execOrThrow(small_, "DEALLOCATE ALL");
    prepareOrThrow(small_, "import_report",
        (std::string("WITH r AS (INSERT INTO reports (id, ") + kReportColumns +
         ") OVERRIDING SYSTEM VALUE VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19)"
         " ON CONFLICT (id) DO NOTHING RETURNING id),"
         " a AS (INSERT INTO probe_answers (report_id, position, address, carrier)"
         " SELECT r.id, t.n - 1, t.address, t.carrier FROM r,"
         " unnest($20::text[], $21::text[]) WITH ORDINALITY AS t (address, carrier, n))"
         " SELECT id FROM r").c_str());
    execOrThrow(small_, "BEGIN");
    std::size_t written = 0;
    try {
      for (const auto& [id, imported] : reports) {
        // Worked out again here: they follow this collector's prefix lists.
        NewReport r = imported;
        r.derived = derivedColumns(r.fields, carrierPrefixes());
        const ReportParameters parameters(r, id);
        auto done = wrap(PQexecPrepared(small_, "import_report", parameters.count(), parameters.values(),
                                         parameters.lengths(), parameters.formats(), 0));
        if (PQresultStatus(done.get()) != PGRES_TUPLES_OK)
          throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(small_));
        written += static_cast<std::size_t>(PQntuples(done.get()));
      }
      // New reports must not be given ids that the import brought back.
      execOrThrow(small_,
                  "SELECT setval(pg_get_serial_sequence('reports', 'id'), max(id)) FROM reports HAVING max(id) IS NOT NULL");
      execOrThrow(small_, "COMMIT");
    } catch (...) {
      wrap(PQexec(small_, "ROLLBACK"));
      throw;
    }
    return written;
  }

  void updateDerived(const std::vector<DerivedUpdate>& updates) override {
    if (updates.empty()) return;
    // One statement for the whole batch: the rows travel as arrays.
    std::vector<std::string> ids, carriers, servers, outcomes, matches, keys;
    for (const auto& [id, d] : updates) {
      ids.push_back(std::to_string(id));
      carriers.push_back(d.publicCarrier);
      servers.push_back(d.probeServer);
      outcomes.push_back(d.probeOutcome);
      matches.push_back(d.egressMatch);
      keys.push_back(d.schoolKey);
    }
    std::lock_guard lock(smallMutex_);
    if (!small_) small_ = connect(url_);
    run(small_, smallStatements_,
        "UPDATE reports r SET public_carrier = u.pc, probe_server = u.ps, probe_outcome = u.po, egress_match = u.em,"
        " school_key = u.sk FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[])"
        " AS u (id, pc, ps, po, em, sk) WHERE r.id = u.id",
        {arrayLiteral(ids), arrayLiteral(carriers), arrayLiteral(servers), arrayLiteral(outcomes),
         arrayLiteral(matches), arrayLiteral(keys)},
        [this] { smallStatements_.clear(); });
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
    const Outcome outcome = pipeline(batch);
    if (outcome != Outcome::deadBeforeBegin) return outcome == Outcome::committed;
    // The session died since the last batch (a restarted server) and the
    // server saw none of this one: renew it once, so the first reports after
    // an outage are not refused needlessly.
    if (!reset(writer_, renew)) return false;
    return pipeline(batch) == Outcome::committed;
  }

  void finish() override {
    PQfinish(writer_);
    writer_ = nullptr;
  }

  // Runs sql (prepared on conn the first time, named in cache) with params;
  // throws when it fails.
  Result run(PGconn* conn, std::map<std::string, std::string>& cache, const std::string& sql,
             const std::vector<SqlValue>& params, const std::function<void()>& renew) {
    std::vector<std::string> texts;
    for (const auto& p : params)
      texts.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                               : std::get<std::string>(p));
    std::vector<const char*> values;
    for (const auto& t : texts) values.push_back(t.c_str());
    const auto execute = [&] {
      auto [named, fresh] = cache.try_emplace(sql, "stmt_" + std::to_string(cache.size()));
      if (fresh && !succeeded(wrap(PQprepare(conn, named->second.c_str(), sql.c_str(), 0, nullptr)))) {
        cache.erase(named);
        return wrap(nullptr);
      }
      return wrap(PQexecPrepared(conn, named->second.c_str(), int(values.size()), values.data(), nullptr, nullptr, 0));
    };
    auto rows = execute();
    // As for reportsAfter: after a database restart, one new session and one more try.
    if (!succeeded(rows) && PQstatus(conn) != CONNECTION_OK && reset(conn, renew)) rows = execute();
    if (!succeeded(rows)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
    return rows;
  }

 private:
  std::string url_;
  PGconn* writer_ = nullptr;
  PGconn* reader_ = nullptr;
  std::mutex readMutex_;
  std::map<std::string, std::string> readStatements_;  // SQL text -> prepared name
  // Small writes outside the report batches (sessions), on their own session.
  PGconn* small_ = nullptr;
  std::mutex smallMutex_;
  std::map<std::string, std::string> smallStatements_;

  void prepareWriter() {
    // The report and its answers in one statement, so a batch is one
    // statement per report whatever the answers.
    const std::string sql = "WITH r AS (" + insertReportSql(Dialect::postgresql) +
                            "), a AS (INSERT INTO probe_answers (report_id, position, address, carrier)"
                            " SELECT r.id, t.n - 1, t.address, t.carrier FROM r,"
                            " unnest($19::text[], $20::text[]) WITH ORDINALITY AS t (address, carrier, n))"
                            " SELECT id FROM r";
    prepareOrThrow(writer_, "insert_report", sql.c_str());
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

  enum class Outcome { committed, failed, deadBeforeBegin };

  // The whole batch in one round trip: BEGIN, one insert per report (its
  // answers in the same statement), COMMIT and a sync, sent together; then
  // the results are read in order. A report counts only once COMMIT came back.
  Outcome pipeline(std::vector<Pending>& batch) {
    if (PQpipelineStatus(writer_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(writer_)) return Outcome::failed;
    if (PQenterPipelineMode(writer_) != 1) return Outcome::failed;
    bool sent = PQsendQueryParams(writer_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    for (auto& p : batch) sent = sent && sendInsert(p.report);
    sent = sent && PQsendQueryParams(writer_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    sent = sent && PQpipelineSync(writer_) == 1;
    if (!sent) {
      abandonPipeline();
      return Outcome::failed;
    }
    // Each query gives one result and then a null; the sync gives one result.
    const auto next = [this]() -> Result {
      Result r = wrap(PQgetResult(writer_));
      if (r && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) wrap(PQgetResult(writer_));
      return r;
    };
    bool ok = true;
    {
      const Result begun = next();
      if (!begun || !succeeded(begun)) {
        const bool dead = PQstatus(writer_) != CONNECTION_OK;
        abandonPipeline();
        if (dead) return Outcome::deadBeforeBegin;
        ok = false;
      }
    }
    for (auto& p : batch) {
      const Result inserted = next();
      if (!inserted) {  // the connection is gone
        abandonPipeline();
        return Outcome::failed;
      }
      if (PQresultStatus(inserted.get()) == PGRES_TUPLES_OK && PQntuples(inserted.get()) == 1)
        p.id = std::stoll(value(inserted.get(), 0, 0));
      else
        ok = false;
    }
    const Result committed = next();
    ok = ok && committed && PQresultStatus(committed.get()) == PGRES_COMMAND_OK &&
         std::string_view(PQcmdStatus(committed.get())) == "COMMIT";
    const Result synced = committed ? next() : wrap(nullptr);
    if (!synced || PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC) {
      abandonPipeline();
      return Outcome::failed;
    }
    PQexitPipelineMode(writer_);
    if (!ok) wrap(PQexec(writer_, "ROLLBACK"));  // a failed statement leaves the transaction open
    return ok ? Outcome::committed : Outcome::failed;
  }

  // After a broken pipeline: drop the session, so the next batch starts on a
  // new one rather than reading this one's leftovers.
  void abandonPipeline() {
    PQreset(writer_);
    if (PQstatus(writer_) == CONNECTION_OK) {
      try {
        execOrThrow(writer_, "SET synchronous_commit = on");
        prepareWriter();
      } catch (const std::exception&) {
      }
    }
  }


  bool sendInsert(const NewReport& r) {
    const ReportParameters parameters(r, std::nullopt);
    // libpq copies the values into its output buffer here, so they may go.
    return PQsendQueryPrepared(writer_, "insert_report", parameters.count(), parameters.values(), parameters.lengths(),
                               parameters.formats(), 0) == 1;
  }
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings) {
  return std::make_unique<PostgresStore>(settings);
}

}  // namespace collector

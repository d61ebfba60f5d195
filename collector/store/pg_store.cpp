// PostgreSQL backend through libpq: the same tables as the SQLite file, every
// statement prepared, durability from the server's own commit (we insist on
// synchronous_commit for our sessions whatever the server default is).
#include <libpq-fe.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// The server's notices to our own statements ("already exists, skipping" at
// every start, "no transaction in progress" after a failed commit) say
// nothing an operator can act on; errors come back as results.
void dropNotice(void*, const char*) {}

PGconn* connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  PQsetNoticeProcessor(conn, dropNotice, nullptr);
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

// Texts for SqlValues, held while libpq reads them.
class TextParameters {
 public:
  explicit TextParameters(const std::vector<SqlValue>& params) {
    texts_.reserve(params.size());
    for (const auto& p : params) {
      if (const auto* n = std::get_if<std::int64_t>(&p)) texts_.push_back(std::to_string(*n));
      else texts_.push_back(std::get<std::string>(p));
    }
    for (const auto& t : texts_) values_.push_back(t.c_str());
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> values_;
};

// One report as the parameters of the insert statements, in the order of
// insertReportSql (with the id first for an import): texts, but the raw body
// as bytes, untouched, then the derived columns and the answers' addresses
// and carriers as two arrays. It owns only the texts it makes (numbers, the answer
// arrays) and points at the report's own strings, which libpq copies when
// the statement is sent: `report` must outlive it.
class ReportParameters {
 public:
  ReportParameters(const ReportParameters&) = delete;
  ReportParameters& operator=(const ReportParameters&) = delete;
  ReportParameters(const NewReport& report, std::optional<std::int64_t> id) {
    if (id) add(own(std::to_string(*id)));
    add(own(std::to_string(report.receivedAtMs)));
    add(report.clientAddress);
    for (const auto& value : report.fields.values) add(value);
    add(report.fields.probe.failed ? "1" : "0");
    add(own(std::to_string(report.fields.probe.answers.size())));
    values_.push_back(report.rawBody.data());
    lengths_.push_back(static_cast<int>(report.rawBody.size()));
    formats_.push_back(1);
    for (const std::string* derived : {&report.derived.publicCarrier, &report.derived.probeServer,
                                       &report.derived.probeOutcome, &report.derived.egressMatch,
                                       &report.derived.schoolKey})
      add(*derived);
    add(own(textArray(report.fields.probe.answers, &ProbeAnswer::address)));
    add(own(textArray(report.fields.probe.answers, &ProbeAnswer::carrier)));
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  // At most five owned texts: reserved, so the pointers into them stay put.
  std::vector<std::string> owned_ = [] {
    std::vector<std::string> v;
    v.reserve(5);
    return v;
  }();
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;

  const std::string& own(std::string text) { return owned_.emplace_back(std::move(text)); }
  void add(const std::string& text) { add(text.c_str()); }
  void add(const char* text) {
    values_.push_back(text);
    lengths_.push_back(0);
    formats_.push_back(0);
  }
};

// A whole batch and its answers in one statement: the reports come as one
// array per column, each takes its id from the sequence, and the answers
// (flattened, each with the position of its report in the batch) join them
// by that position. Returns (position from 1, id) for every report.
const char* const kInsertBatchSql =
    "WITH input AS (SELECT nextval(pg_get_serial_sequence('reports', 'id')) AS id, u.* FROM"
    " unnest($1::int8[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[],"
    " $9::text[], $10::text[], $11::int4[], $12::int4[], $13::bytea[], $14::text[], $15::text[], $16::text[],"
    " $17::text[], $18::text[]) WITH ORDINALITY AS u (received_at,"
    " client_ip, school, local_ip, public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result,"
    " probe_failed, answer_count, raw_body, public_carrier, probe_server, probe_outcome, egress_match, school_key,"
    " n)),"
    " r AS (INSERT INTO reports (id, received_at, client_ip, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, probe_failed, answer_count, raw_body, public_carrier,"
    " probe_server, probe_outcome, egress_match, school_key) OVERRIDING SYSTEM VALUE"
    " SELECT id, received_at, client_ip, school, local_ip, public_ip, configured_dns, interfaces_info, routes,"
    " outbound_if, c4_result, probe_failed, answer_count, raw_body, public_carrier, probe_server, probe_outcome,"
    " egress_match, school_key FROM input ORDER BY n),"
    " a AS (INSERT INTO probe_answers (report_id, position, address, carrier)"
    " SELECT input.id, t.position, t.address, t.carrier FROM unnest($19::int8[], $20::int4[], $21::text[],"
    " $22::text[]) AS t (n, position, address, carrier) JOIN input ON input.n = t.n)"
    " SELECT n, id FROM input";

// A batch of reports as the parameters of kInsertBatchSql: one array per
// column, in PostgreSQL's binary array format, so nothing is escaped or
// parsed as text on either side and the raw body goes as the bytes it is.
class BatchParameters {
 public:
  // The report columns, the derived ones, then the answers' four.
  static constexpr std::size_t kColumns = 22;
  explicit BatchParameters(const std::vector<const NewReport*>& reports) : params_(kColumns) {
    for (const NewReport* r : reports) {
      add(0, r->receivedAtMs);
      addText(1, r->clientAddress);
      for (std::size_t i = 0; i < r->fields.values.size(); ++i) addText(2 + i, r->fields.values[i]);
      add32(10, r->fields.probe.failed ? 1 : 0);
      add32(11, static_cast<std::int32_t>(r->fields.probe.answers.size()));
      addBytes(12, r->rawBody);
      addText(13, r->derived.publicCarrier);
      addText(14, r->derived.probeServer);
      addText(15, r->derived.probeOutcome);
      addText(16, r->derived.egressMatch);
      addText(17, r->derived.schoolKey);
    }
    std::int64_t n = 0;
    for (const NewReport* r : reports) {
      ++n;
      std::int32_t position = 0;
      for (const auto& a : r->fields.probe.answers) {
        add(18, n);
        add32(19, position++);
        addText(20, a.address);
        addText(21, a.carrier);
      }
    }
    static constexpr std::uint32_t kTypes[kColumns] = {20, 25, 25, 25, 25, 25, 25, 25, 25, 25, 23,
                                                       23, 17, 25, 25, 25, 25, 25, 20, 23, 25, 25};
    for (std::size_t c = 0; c < kColumns; ++c) arrays_[c] = arrayOf(kTypes[c], c);
    for (std::size_t c = 0; c < kColumns; ++c) {
      values_[c] = arrays_[c].data();
      lengths_[c] = static_cast<int>(arrays_[c].size());
      formats_[c] = 1;
    }
  }
  int count() const { return static_cast<int>(kColumns); }
  const char* const* values() const { return values_; }
  const int* lengths() const { return lengths_; }
  const int* formats() const { return formats_; }

 private:
  struct Column {
    std::string bytes;  // the elements, each with its length before it
    std::int32_t count = 0;
  };
  std::vector<Column> params_;
  std::string arrays_[kColumns];
  const char* values_[kColumns];
  int lengths_[kColumns];
  int formats_[kColumns];

  static void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  void element(std::size_t c, const char* data, std::size_t size) {
    put32(params_[c].bytes, static_cast<std::uint32_t>(size));
    params_[c].bytes.append(data, size);
    ++params_[c].count;
  }
  void add(std::size_t c, std::int64_t v) {
    char be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (56 - 8 * i)) & 0xff);
    element(c, be, 8);
  }
  void add32(std::size_t c, std::int32_t v) {
    char be[4];
    for (int i = 0; i < 4; ++i) be[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (24 - 8 * i)) & 0xff);
    element(c, be, 4);
  }
  // A text stops at a NUL, which PostgreSQL's text cannot hold (the raw body
  // keeps it).
  void addText(std::size_t c, const std::string& text) { element(c, text.data(), std::min(text.size(), text.find('\0'))); }
  void addBytes(std::size_t c, const std::string& bytes) { element(c, bytes.data(), bytes.size()); }

  std::string arrayOf(std::uint32_t type, std::size_t c) const {
    std::string out;
    const bool empty = params_[c].count == 0;
    put32(out, empty ? 0 : 1);  // dimensions
    put32(out, 0);              // no NULLs
    put32(out, type);
    if (!empty) {
      put32(out, static_cast<std::uint32_t>(params_[c].count));
      put32(out, 1);  // lower bound
    }
    return out + params_[c].bytes;
  }
};

// Rows of one rollup table per statement: PostgreSQL takes up to 65535
// parameters, and a row has at most six.
constexpr std::size_t kRollupRowsPerStatement = 2000;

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

  std::size_t writeImported(const std::vector<ImportedReport>& reports) override {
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
    // The inserts go in pipelines of a few hundred (one round trip each,
    // short enough that neither side's buffers fill while the other
    // waits); then the tallies of what was written (an id already stored
    // was counted when it was), the id sequence and COMMIT.
    constexpr std::size_t kPerRoundTrip = 500;
    std::vector<bool> written(reports.size());
    std::string error;
    try {
      for (std::size_t first = 0; first < reports.size() || first == 0; first += kPerRoundTrip) {
        const std::size_t end = std::min(reports.size(), first + kPerRoundTrip);
        if (PQenterPipelineMode(small_) != 1) throw std::runtime_error("cannot enter pipeline mode");
        const bool begin = first == 0;
        bool sent = !begin || PQsendQueryParams(small_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        for (std::size_t i = first; i < end; ++i) {
          const ReportParameters parameters(reports[i].report, reports[i].id);
          sent = sent && PQsendQueryPrepared(small_, "import_report", parameters.count(), parameters.values(),
                                             parameters.lengths(), parameters.formats(), 0) == 1;
        }
        sent = sent && PQpipelineSync(small_) == 1;
        if (!sent) throw std::runtime_error(PQerrorMessage(small_));
        const std::size_t skip = begin ? 1 : 0;  // BEGIN's result comes first
        for (std::size_t k = 0; k < skip + (end - first); ++k) {
          Result r = wrap(PQgetResult(small_));
          if (!r) throw std::runtime_error(PQerrorMessage(small_));
          wrap(PQgetResult(small_));  // the null after each query's result
          if (!succeeded(r) && error.empty()) error = PQresultErrorMessage(r.get());
          if (k >= skip && PQresultStatus(r.get()) == PGRES_TUPLES_OK)
            written[first + k - skip] = PQntuples(r.get()) == 1;
        }
        Result synced = wrap(PQgetResult(small_));
        if (!synced || PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(small_) != 1)
          throw std::runtime_error(PQerrorMessage(small_));
        if (!error.empty() || end == reports.size()) break;
      }
    } catch (const std::exception& e) {
      // A session left in the middle of a pipeline is of no further use.
      PQfinish(small_);
      small_ = nullptr;
      throw std::runtime_error(std::string("PostgreSQL: ") + e.what());
    }
    std::size_t count = 0;
    try {
      if (!error.empty()) throw std::runtime_error("PostgreSQL: " + error);
      RollupDelta rollups;
      for (std::size_t i = 0; i < reports.size(); ++i) {
        if (!written[i]) continue;
        ++count;
        rollups.add(rollupSourceOf(reports[i].report), +1);
      }
      if (!applyChanges(small_, rollups)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(small_));
      // New reports must not be given ids that the import brought back, nor
      // ids handed out before and since deleted.
      execOrThrow(small_,
                  "SELECT setval(t.s, GREATEST(t.m, pg_sequence_last_value(t.s))) FROM"
                  " (SELECT pg_get_serial_sequence('reports', 'id')::regclass AS s, max(id) AS m FROM reports) t"
                  " WHERE t.m IS NOT NULL");
      execOrThrow(small_, "COMMIT");
    } catch (...) {
      wrap(PQexec(small_, "ROLLBACK"));
      throw;
    }
    return count;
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

  std::map<std::string, std::string> writeStatements_;  // SQL text -> prepared name

  // Runs one statement of ours on the writer's session, prepared on first use.
  Result execWrite(const std::string& sql, const std::vector<SqlValue>& params) {
    auto [named, fresh] = writeStatements_.try_emplace(sql, "write_" + std::to_string(writeStatements_.size()));
    if (fresh && !succeeded(wrap(PQprepare(writer_, named->second.c_str(), sql.c_str(), 0, nullptr)))) {
      writeStatements_.erase(named);
      return wrap(nullptr);
    }
    const TextParameters values(params);
    return wrap(PQexecPrepared(writer_, named->second.c_str(), values.count(), values.values(), nullptr, nullptr, 0));
  }

  // One statement per table and kind of change (the text varies with the
  // row count, so it is not prepared), inside the caller's transaction.
  static bool applyChanges(PGconn* conn, const RollupDelta& rollups) {
    for (const auto& change : rollups.statements(Dialect::postgresql, kRollupRowsPerStatement)) {
      const TextParameters params(change.params);
      if (!succeeded(wrap(PQexecParams(conn, change.sql.c_str(), params.count(), nullptr, params.values(), nullptr,
                                       nullptr, 0))))
        return false;
    }
    return true;
  }

  bool rebuild() override {
    if (PQstatus(writer_) != CONNECTION_OK && !reset(writer_, [this] { prepareWriter(); })) return false;
    if (!succeeded(wrap(PQexec(writer_, "BEGIN")))) return false;
    // Other collectors' batches wait meanwhile: a batch that stored reports
    // this rebuild does not see adds its tallies after it, not before.
    std::string lock = "LOCK TABLE ";
    for (const auto& t : rollupTables()) lock += (lock.size() > 11 ? ", " : "") + t;
    bool ok = succeeded(wrap(PQexec(writer_, (lock + " IN EXCLUSIVE MODE").c_str())));
    for (const auto& step : rebuildRollupsSql(Dialect::postgresql))
      ok = ok && succeeded(wrap(PQexec(writer_, step.c_str())));
    if (ok && succeeded(wrap(PQexec(writer_, "COMMIT")))) return true;
    wrap(PQexec(writer_, "ROLLBACK"));
    return false;
  }

  // Inside the caller's transaction. Rows another collector is deleting at
  // the same moment are skipped rather than waited for.
  std::optional<std::size_t> deleteOldest(std::int64_t cutoffMs, std::size_t limit) {
    auto picked = execWrite(oldestReportsSql(Dialect::postgresql), {cutoffMs, static_cast<std::int64_t>(limit)});
    if (!succeeded(picked)) return std::nullopt;
    const int rows = PQntuples(picked.get());
    if (rows == 0) return 0;
    std::map<std::int64_t, RollupSource> old;
    std::string ids = "{";
    for (int i = 0; i < rows; ++i) {
      const std::int64_t id = std::stoll(value(picked.get(), i, 0));
      old[id] = {std::stoll(value(picked.get(), i, 1)), value(picked.get(), i, 2), value(picked.get(), i, 3),
                 value(picked.get(), i, 4), value(picked.get(), i, 5), {},
                 value(picked.get(), i, 6), value(picked.get(), i, 7), value(picked.get(), i, 8),
                 value(picked.get(), i, 9)};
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
    if (!succeeded(execWrite("DELETE FROM reports WHERE id = ANY($1::bigint[])", {ids})) ||
        !applyChanges(writer_, rollups))
      return std::nullopt;
    return old.size();
  }

  void prepareWriter() {
    writeStatements_.clear();  // a new session has none of them
    prepareOrThrow(writer_, "insert_batch", kInsertBatchSql);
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
    {
      std::vector<const NewReport*> reports;
      reports.reserve(batch.size());
      for (const auto& p : batch) reports.push_back(&p.report);
      const BatchParameters parameters(reports);  // libpq copies them as it sends
      sent = sent && PQsendQueryPrepared(writer_, "insert_batch", parameters.count(), parameters.values(),
                                         parameters.lengths(), parameters.formats(), 0) == 1;
    }
    // The batch's tallies, summed and in key order, in its transaction and
    // its round trip.
    RollupDelta rollups;
    for (const auto& p : batch) rollups.add(rollupSourceOf(p.report), +1);
    const auto changes = rollups.statements(Dialect::postgresql, kRollupRowsPerStatement);
    for (const auto& change : changes) {
      const TextParameters params(change.params);  // libpq copies them as it sends
      sent = sent && PQsendQueryParams(writer_, change.sql.c_str(), params.count(), nullptr, params.values(), nullptr,
                                       nullptr, 0) == 1;
    }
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
    {
      const Result inserted = next();
      if (!inserted) {  // the connection is gone
        abandonPipeline();
        return Outcome::failed;
      }
      // (position in the batch from 1, id) for every report.
      if (PQresultStatus(inserted.get()) == PGRES_TUPLES_OK && PQntuples(inserted.get()) == int(batch.size())) {
        for (int i = 0; i < PQntuples(inserted.get()); ++i) {
          const auto n = std::stoull(value(inserted.get(), i, 0));
          if (n >= 1 && n <= batch.size()) batch[n - 1].id = std::stoll(value(inserted.get(), i, 1));
        }
        ok = ok && std::all_of(batch.begin(), batch.end(), [](const Pending& p) { return p.id.has_value(); });
      } else {
        ok = false;
      }
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Result changed = next();
      if (!changed) {
        abandonPipeline();
        return Outcome::failed;
      }
      ok = ok && PQresultStatus(changed.get()) == PGRES_COMMAND_OK;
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


};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings) {
  return std::make_unique<PostgresStore>(settings);
}

}  // namespace collector

// PostgreSQL backend through libpq: the same tables as the SQLite file, every
// statement prepared. We insist on synchronous_commit for our sessions
// whatever the server default is; only the report batches under group commit
// commit without it, and are acknowledged once a flush of the server's WAL
// has covered them (see syncCommitted).
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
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

Result execOrThrow(PGconn* conn, const char* sql) {
  auto r = wrap(PQexec(conn, sql));
  if (!succeeded(r)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
  return r;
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

std::string value(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column), PQgetlength(r, row, column));
}

// "{"a","b"}": a text array literal, every element quoted.
template <typename Items, typename Text>
std::string arrayLiteral(const Items& items, Text text) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : text(item)) {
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

// One report as the parameters of the import's insert, in the order of
// insertReportSql (with the id first): texts, but the raw body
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
    for (std::size_t i = 0; i < kReportKeys.size(); ++i)
      if (storesColumn(kReportKeys[i])) add(report.fields.values[i]);
    add(report.fields.probe.failed ? "1" : "0");
    add(own(std::to_string(report.fields.probe.answers.size())));
    values_.push_back(report.rawBody.data());
    lengths_.push_back(static_cast<int>(report.rawBody.size()));
    formats_.push_back(1);
    for (const std::string* derived : {&report.derived.publicCarrier, &report.derived.probeServer,
                                       &report.derived.probeOutcome, &report.derived.egressMatch,
                                       &report.derived.schoolKey})
      add(*derived);
    const auto& answers = report.fields.probe.answers;
    add(own(arrayLiteral(answers, [](const ProbeAnswer& a) -> const std::string& { return a.address; })));
    add(own(arrayLiteral(answers, [](const ProbeAnswer& a) -> const std::string& { return a.carrier; })));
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

// A whole batch and its answers in one statement. The reports come as one
// array per column; their ids are drawn from the sequence first (looked up
// once a batch), in the batch's order, as one small array that the reports'
// arrays are unnested beside: the i-th id goes with the i-th element of
// every column, and no report's row is copied, sorted or joined on its way
// to the insert. The answers, flattened, each carry the position of their
// report in the batch (from 1), which picks their report's id out of that
// array. Returns (position, id) for every report.
//
// Under group commit (kInsertHeldBatchSql) the same statement also holds the
// batch's tallies ($21, as bytes) and turns synchronous_commit off for its
// own transaction, so that a batch is one statement and one transaction
// where it was BEGIN, a SET, the insert, the tallies and COMMIT. set_config
// is a CTE that the ids read from, so it runs before the statement commits.
std::string insertBatchSql(bool held) {
  std::string sql = held ? "WITH s AS (SELECT set_config('synchronous_commit', 'off', true))," : "WITH";
  sql += " ids AS (SELECT ARRAY(SELECT nextval((SELECT pg_get_serial_sequence('reports', 'id')::regclass))"
         " FROM generate_series(1, cardinality($1::int8[]))) AS v";
  if (held) sql += " FROM s";
  sql += "),"
         " r AS (INSERT INTO reports (id, received_at, client_ip, school, local_ip, public_ip, configured_dns,"
         " outbound_if, c4_result, probe_failed, answer_count, raw_body, public_carrier, probe_server, probe_outcome,"
         " egress_match, school_key) OVERRIDING SYSTEM VALUE"
         " SELECT u.* FROM ids, unnest(ids.v, $1::int8[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],"
         " $7::text[], $8::text[], $9::int4[], $10::int4[], $11::bytea[], $12::text[], $13::text[], $14::text[],"
         " $15::text[], $16::text[]) AS u),"
         " a AS (INSERT INTO probe_answers (report_id, position, address, carrier)"
         " SELECT ids.v[t.n], t.position, t.address, t.carrier FROM ids,"
         " unnest($17::int8[], $18::int4[], $19::text[], $20::text[]) AS t (n, position, address, carrier))";
  if (held) sql += ", p AS (INSERT INTO rollup_pending (tallies) VALUES ($21::bytea))";
  return sql + " SELECT n, ids.v[n] FROM ids, generate_subscripts(ids.v, 1) AS n";
}
const std::string kInsertBatchSql = insertBatchSql(false);
const std::string kInsertHeldBatchSql = insertBatchSql(true);

// A batch of reports as the parameters of kInsertBatchSql: one array per
// column, in PostgreSQL's binary array format, so nothing is escaped or
// parsed as text on either side and the raw body goes as the bytes it is.
// With tallies, as those of kInsertHeldBatchSql: the encoded tallies follow,
// as bytes, pointed at (they must outlive the parameters).
class BatchParameters {
 public:
  // The report columns, the derived ones, then the answers' four.
  static constexpr std::size_t kColumns = 20;
  explicit BatchParameters(const std::vector<const NewReport*>& reports, const std::string* tallies = nullptr)
      : params_(kColumns) {
    for (const NewReport* r : reports) {
      add(0, r->receivedAtMs);
      addText(1, r->clientAddress);
      std::size_t c = 2;
      for (std::size_t i = 0; i < kReportKeys.size(); ++i)
        if (storesColumn(kReportKeys[i])) addText(c++, r->fields.values[i]);
      add32(8, r->fields.probe.failed ? 1 : 0);
      add32(9, static_cast<std::int32_t>(r->fields.probe.answers.size()));
      addBytes(10, r->rawBody);
      addText(11, r->derived.publicCarrier);
      addText(12, r->derived.probeServer);
      addText(13, r->derived.probeOutcome);
      addText(14, r->derived.egressMatch);
      addText(15, r->derived.schoolKey);
    }
    std::int64_t n = 0;
    for (const NewReport* r : reports) {
      ++n;
      std::int32_t position = 0;
      for (const auto& a : r->fields.probe.answers) {
        add(16, n);
        add32(17, position++);
        addText(18, a.address);
        addText(19, a.carrier);
      }
    }
    static constexpr std::uint32_t kTypes[kColumns] = {20, 25, 25, 25, 25, 25, 25, 25, 23, 23,
                                                       17, 25, 25, 25, 25, 25, 20, 23, 25, 25};
    for (std::size_t c = 0; c < kColumns; ++c) arrays_[c] = arrayOf(kTypes[c], c);
    for (std::size_t c = 0; c < kColumns; ++c) {
      values_[c] = arrays_[c].data();
      lengths_[c] = static_cast<int>(arrays_[c].size());
      formats_[c] = 1;
    }
    if (tallies) {
      values_[kColumns] = tallies->data();
      lengths_[kColumns] = static_cast<int>(tallies->size());
      formats_[kColumns] = 1;
      count_ = kColumns + 1;
    }
  }
  int count() const { return static_cast<int>(count_); }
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
  std::size_t count_ = kColumns;
  const char* values_[kColumns + 1];
  int lengths_[kColumns + 1];
  int formats_[kColumns + 1];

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

// Which run of the server a session is in: its start time in microseconds,
// new at every restart, after which what a batch committed without waiting
// for the flush may be gone.
const std::string kServerRun = "(extract(epoch FROM pg_postmaster_start_time()) * 1000000)::int8";

std::uint64_t serverRunOf(PGconn* conn) {
  return std::stoull(value(execOrThrow(conn, ("SELECT " + kServerRun).c_str()).get(), 0, 0));
}

// A session and the statements prepared on it, each kept by its text: one
// cache per session, renewed with it.
struct Connection {
  PGconn* conn = nullptr;
  std::map<std::string, std::string> prepared;  // SQL text -> statement name
  std::function<void()> renew;                  // prepares what a new session needs
  std::uint64_t serverRun = 0;                  // the run of the server it is in (serverRunOf), for the lanes
  std::uint64_t generation = 0;                 // how many times it was renewed
  // A lane's batches sent ahead and not yet ended, oldest first: the
  // generation each went on, or nothing for one that was not sent.
  std::deque<std::optional<std::uint64_t>> sent;

  // A new session on a connection whose server went away, with the session
  // setting and prepared statements that the old one had.
  bool reset() {
    PQreset(conn);
    ++generation;
    prepared.clear();
    if (PQstatus(conn) != CONNECTION_OK) return false;
    try {
      execOrThrow(conn, "SET synchronous_commit = on");
      if (renew) renew();
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // sql with params: prepared on first use and kept when reuse, else sent
  // once with its text.
  Result send(const std::string& sql, const std::vector<SqlValue>& params, bool reuse) {
    const TextParameters values(params);
    if (!reuse)
      return wrap(PQexecParams(conn, sql.c_str(), values.count(), nullptr, values.values(), nullptr, nullptr, 0));
    if (!prepare(sql)) return wrap(nullptr);
    return wrap(PQexecPrepared(conn, prepared.at(sql).c_str(), values.count(), values.values(), nullptr, nullptr, 0));
  }

  // sql prepared on this session, once; false when the server refused it.
  bool prepare(const std::string& sql) {
    auto [named, fresh] = prepared.try_emplace(sql, "stmt_" + std::to_string(prepared.size()));
    if (fresh && !succeeded(wrap(PQprepare(conn, named->second.c_str(), sql.c_str(), 0, nullptr)))) {
      prepared.erase(named);
      return false;
    }
    return true;
  }

  // As send, but a session lost since the last statement (a restarted
  // database server) gets one new session and one more try; throws when it
  // fails.
  Result run(const std::string& sql, const std::vector<SqlValue>& params, bool reuse = true) {
    auto rows = send(sql, params, reuse);
    if (!succeeded(rows) && PQstatus(conn) != CONNECTION_OK && reset()) rows = send(sql, params, reuse);
    if (!succeeded(rows)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(conn));
    return rows;
  }
};

void forEachRow(const Result& rows, const std::function<void(const SqlRow&)>& row) {
  SqlRow out(static_cast<std::size_t>(PQnfields(rows.get())));
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = value(rows.get(), i, int(c));
    row(out);
  }
}

class PostgresStore final : public BatchWriter {
 public:
  PostgresStore(const StoreSettings& settings)
      : BatchWriter(settings.groupCommit, settings.maxBatch), url_(settings.database) {
    writer_.conn = connect(url_);
    try {
      migrate();
      settleAtOpen();
      writer_.renew = [this] { prepareWriter(writer_); };
      prepareWriter(writer_);
      for (auto& session : others_) {
        session.conn = connect(url_);
        session.renew = [&session] { prepareWriter(session); };
        prepareWriter(session);
      }
      reader_.conn = connect(url_);
      if (settings.groupCommit) flusher_.conn = connect(url_);
    } catch (...) {
      PQfinish(flusher_.conn);
      PQfinish(reader_.conn);
      for (auto& session : others_) PQfinish(session.conn);
      PQfinish(writer_.conn);
      throw;
    }
    // While the server works out one batch (most of a batch's time), the
    // next ones are sent and worked out beside it on sessions of their own.
    // Under group commit the batches hold their tallies, so they do not
    // wait on one another's row locks in the rollups; each batch alone
    // takes those in key order, as several collectors on one database do.
    // They also commit without waiting for the WAL flush: the sync thread's
    // one flush then covers every batch that committed while the last one
    // ran, where each lane would wait for a flush of its own, behind the
    // other lanes' (see syncCommitted). Both together make a batch one
    // statement (heldBatch).
    if (settings.groupCommit) {
      holdTallies();
      deferDurability();
    }
    writeInLanes(kLanes);
    start();
  }

  ~PostgresStore() override {
    close();
    {
      std::lock_guard lock(readMutex_);
      PQfinish(reader_.conn);
    }
    std::lock_guard lock(smallMutex_);
    if (small_.conn) PQfinish(small_.conn);
  }

  std::string describe() const override { return redactSecrets(url_, url_); }
  Dialect dialect() const override { return Dialect::postgresql; }

  void query(const std::string& sql, const std::vector<SqlValue>& params,
             const std::function<void(const SqlRow&)>& row) override {
    settleBeforeReading(sql);
    std::lock_guard lock(readMutex_);
    forEachRow(reader_.run(sql, params), row);
  }

  std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& params) override {
    std::lock_guard lock(smallMutex_);
    if (!small_.conn) small_.conn = connect(url_);  // opened on first use: most instances never log anybody in
    auto done = small_.run(sql, params);
    const char* changed = PQcmdTuples(done.get());
    return *changed ? std::stoll(changed) : 0;
  }

  // A transaction-scoped advisory lock orders the statement against every
  // other exclusive one on the database; taken in a statement of its own, so
  // the statement after it (read committed) sees what the last holder wrote.
  std::int64_t executeExclusive(const std::string& sql, const std::vector<SqlValue>& params) override {
    static constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7310420117)";
    std::lock_guard lock(smallMutex_);
    if (!small_.conn) small_.conn = connect(url_);
    // A session lost on the way fails the statement: run()'s retry on a new
    // session would run it outside the lock.
    const auto sendOrThrow = [this](const std::string& text, const std::vector<SqlValue>& values) {
      auto rows = small_.send(text, values, true);
      if (!succeeded(rows)) throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(small_.conn));
      return rows;
    };
    if (PQstatus(small_.conn) != CONNECTION_OK) small_.reset();
    execOrThrow(small_.conn, "BEGIN");
    try {
      sendOrThrow(kLock, {});
      auto done = sendOrThrow(sql, params);
      const char* changed = PQcmdTuples(done.get());
      const std::int64_t n = *changed ? std::stoll(changed) : 0;
      execOrThrow(small_.conn, "COMMIT");
      return n;
    } catch (...) {
      if (small_.conn) PQclear(PQexec(small_.conn, "ROLLBACK"));
      throw;
    }
  }

  std::vector<StoredReport> reportsAfter(std::int64_t afterId, std::size_t limit) override {
    std::lock_guard lock(readMutex_);
    std::vector<StoredReport> out;
    forEachRow(reader_.run(reportsAfterSql(Dialect::postgresql), {afterId, static_cast<std::int64_t>(limit)}),
               [&](const SqlRow& row) { out.push_back(storedReportOf(row)); });
    for (auto& r : out)
      forEachRow(reader_.run(answersOfSql(Dialect::postgresql), {r.id}),
                 [&](const SqlRow& row) { r.answers.push_back({row[0], row[1]}); });
    return out;
  }

  std::size_t importReports(const std::vector<ImportedReport>& reports, RollupDelta tallies) override {
    for (const auto& r : reports)
      if (r.id < 1 || r.id > kMaxReportId) throw std::runtime_error("report id " + std::to_string(r.id) + " is out of range");
    std::lock_guard lock(smallMutex_);
    if (!small_.conn) small_.conn = connect(url_);
    PGconn* conn = small_.conn;
    small_.prepared.clear();  // the statement below is prepared by name, not through run()
    execOrThrow(conn, "DEALLOCATE ALL");
    const int columns = storedColumnCount() + 1;  // and the id
    prepareOrThrow(conn, "import_report",
        ("WITH r AS (" + insertReportSql(Dialect::postgresql, true) +
         " ON CONFLICT (id) DO NOTHING RETURNING id),"
         " a AS (INSERT INTO probe_answers (report_id, position, address, carrier)"
         " SELECT r.id, t.n - 1, t.address, t.carrier FROM r,"
         " unnest($" + std::to_string(columns + 1) + "::text[], $" + std::to_string(columns + 2) +
         "::text[]) WITH ORDINALITY AS t (address, carrier, n))"
         " SELECT id FROM r").c_str());
    // The inserts go in pipelines of kPerRoundTrip; then the tallies of
    // what was written (an id already stored was counted when it was), the
    // id sequence and COMMIT.
    std::vector<bool> written(reports.size());
    std::string error;
    try {
      for (std::size_t first = 0; first < reports.size() || first == 0; first += kPerRoundTrip) {
        const std::size_t end = std::min(reports.size(), first + kPerRoundTrip);
        if (PQenterPipelineMode(conn) != 1) throw std::runtime_error("cannot enter pipeline mode");
        const bool begin = first == 0;
        bool sent = !begin || PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        for (std::size_t i = first; i < end; ++i) {
          const ReportParameters parameters(reports[i].report, reports[i].id);
          sent = sent && PQsendQueryPrepared(conn, "import_report", parameters.count(), parameters.values(),
                                             parameters.lengths(), parameters.formats(), 0) == 1;
        }
        sent = sent && PQpipelineSync(conn) == 1;
        if (!sent) throw std::runtime_error(PQerrorMessage(conn));
        const std::size_t skip = begin ? 1 : 0;  // BEGIN's result comes first
        for (std::size_t k = 0; k < skip + (end - first); ++k) {
          const Result r = nextResult(small_);
          if (!r) throw std::runtime_error(PQerrorMessage(conn));
          if (!succeeded(r) && error.empty()) error = PQresultErrorMessage(r.get());
          if (k >= skip && PQresultStatus(r.get()) == PGRES_TUPLES_OK)
            written[first + k - skip] = PQntuples(r.get()) == 1;
        }
        const Result synced = nextResult(small_);
        if (!synced || PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn) != 1)
          throw std::runtime_error(PQerrorMessage(conn));
        if (!error.empty() || end == reports.size()) break;
      }
    } catch (const std::exception& e) {
      // A session left in the middle of a pipeline is of no further use.
      PQfinish(small_.conn);
      small_.conn = nullptr;
      throw std::runtime_error(std::string("PostgreSQL: ") + e.what());
    }
    std::size_t count = 0;
    try {
      if (!error.empty()) throw std::runtime_error("PostgreSQL: " + error);
      count = static_cast<std::size_t>(std::count(written.begin(), written.end(), true));
      // Only what was written: an id already stored was counted then.
      const auto rollups = importedTallies(reports, written, std::move(tallies));
      for (const auto& change : rollups.statements(Dialect::postgresql, rollupRowsPerStatement()))
        small_.run(change.sql, change.params, change.sameText);
      // New reports must not be given ids that the import brought back, nor
      // ids handed out before and since deleted.
      execOrThrow(conn,
                  "SELECT setval(t.s, GREATEST(t.m, pg_sequence_last_value(t.s))) FROM"
                  " (SELECT pg_get_serial_sequence('reports', 'id')::regclass AS s, max(id) AS m FROM reports) t"
                  " WHERE t.m IS NOT NULL");
      execOrThrow(conn, "COMMIT");
    } catch (...) {
      wrap(PQexec(conn, "ROLLBACK"));
      throw;
    }
    return count;
  }

 protected:
  bool begin() override {
    if (PQstatus(writer_.conn) != CONNECTION_OK && !writer_.reset()) return false;
    return succeeded(wrap(PQexec(writer_.conn, "BEGIN")));
  }
  bool commit() override { return succeeded(wrap(PQexec(writer_.conn, "COMMIT"))); }
  void rollback() override { wrap(PQexec(writer_.conn, "ROLLBACK")); }
  bool script(const std::string& sql) override { return succeeded(wrap(PQexec(writer_.conn, sql.c_str()))); }
  std::optional<std::int64_t> run(const std::string& sql, const std::vector<SqlValue>& params, const Rows* rows,
                                  bool reuse) override {
    // Inside a transaction: a lost session cannot be taken up again here.
    auto result = writer_.send(sql, params, reuse);
    if (!succeeded(result)) return std::nullopt;
    if (rows) forEachRow(result, *rows);
    const char* changed = PQcmdTuples(result.get());
    return *changed ? std::stoll(changed) : 0;
  }
  std::string writerError() const override { return std::string("PostgreSQL: ") + PQerrorMessage(writer_.conn); }

  // A settle's DELETE leaves the rows it took in rollup_pending as dead
  // tuples until a vacuum, and new rows do not reuse their space before one;
  // each settle reads the whole table. At full ingest the table grows by
  // megabytes a second, and autovacuum may take a minute to come by, so
  // every kSettlesPerVacuum settles it is vacuumed here, which keeps it to a
  // few pages. Without truncating: that would wait for a lock that the
  // lanes' inserts keep from it. Skipped while another vacuum of it runs
  // (autovacuum, another collector), rather than waiting for it. A role that
  // does not own the table only gets a warning, and the table is left to
  // autovacuum.
  void afterSettle() override {
    static constexpr std::size_t kSettlesPerVacuum = 16;
    if (++settlesSinceVacuum_ < kSettlesPerVacuum) return;
    settlesSinceVacuum_ = 0;
    wrap(PQexec(writer_.conn, "VACUUM (TRUNCATE false, SKIP_LOCKED) rollup_pending"));
  }

  // A chore's changes (a settle's upserts, one or more per rollup table) in
  // one round trip, inside the writer's open transaction, where one by one
  // each would wait for its own answer; a rebuild's many, kPerRoundTrip at
  // a time. A failed one fails those after it (the pipeline is aborted up
  // to its sync) and the caller rolls back.
  bool applyChanges(const std::vector<SqlChange>& changes) override {
    if (!prepareChanges(writer_, changes)) return false;
    for (std::size_t first = 0; first < changes.size(); first += kPerRoundTrip) {
      const auto some = std::span(changes).subspan(first, std::min(kPerRoundTrip, changes.size() - first));
      if (PQenterPipelineMode(writer_.conn) != 1) return false;
      if (!sendChanges(writer_, some) || PQpipelineSync(writer_.conn) != 1) {
        abandonPipeline(writer_);
        return false;
      }
      const auto changed = readChanges(writer_, some.size());
      if (!changed || !endPipeline(writer_) || !*changed) return false;
    }
    return true;
  }

  bool writeBatch(std::size_t lane, std::vector<Pending>& batch, const RollupDelta& rollups) override {
    Connection& session = laneSession(lane);
    if (PQstatus(session.conn) != CONNECTION_OK && !session.reset()) return false;
    // Under group commit (durability deferred, tallies held) a batch is one
    // statement; otherwise its statements go in one pipeline.
    const auto write = [&] {
      return durabilityDeferred() ? heldBatch(session, batch, rollups)
                                  : pipeline(session, batch, talliesChanges(rollups));
    };
    Outcome outcome = write();
    // The session was found gone (a restarted server) before anything of
    // this batch came back: renew it once, so the first reports after an
    // outage are not refused needlessly.
    if (outcome == Outcome::sessionLost) outcome = session.reset() ? write() : Outcome::failed;
    if (outcome != Outcome::committed) return false;
    for (auto& p : batch) p.run = session.serverRun;
    return true;
  }

  // Under group commit a batch is one statement, followed by a sync that
  // makes it its own transaction, so a lane's next batch can be sent behind
  // it in the session's pipeline (see BatchWriter::sendsAhead).
  bool sendsAhead() const override { return durabilityDeferred(); }

  // A batch goes into the pipeline only behind batches that went on this
  // same session: one not sent, or sent on a session lost since, is written
  // again on its own (endBatch), and that needs the pipeline empty.
  void sendBatch(std::size_t lane, std::vector<Pending>& batch, const RollupDelta& rollups) override {
    Connection& session = laneSession(lane);
    const bool behindOthers = std::all_of(session.sent.begin(), session.sent.end(),
                                          [&](const auto& on) { return on == session.generation; });
    bool ok = behindOthers && (PQstatus(session.conn) == CONNECTION_OK || (session.sent.empty() && session.reset()));
    if (ok && PQpipelineStatus(session.conn) == PQ_PIPELINE_OFF) ok = PQenterPipelineMode(session.conn) == 1;
    if (ok) {
      const std::string tallies = rollups.encode();
      const BatchParameters parameters(reportsOf(batch), &tallies);  // libpq copies them as it sends
      ok = PQsendQueryPrepared(session.conn, "insert_held_batch", parameters.count(), parameters.values(),
                               parameters.lengths(), parameters.formats(), 0) == 1 &&
           PQpipelineSync(session.conn) == 1 && PQflush(session.conn) == 0;
    }
    session.sent.push_back(ok ? std::optional(session.generation) : std::nullopt);
  }

  bool endBatch(std::size_t lane, std::vector<Pending>& batch, const RollupDelta& rollups) override {
    Connection& session = laneSession(lane);
    const auto on = session.sent.front();
    session.sent.pop_front();
    Outcome outcome = on == session.generation ? heldAnswer(session, batch) : Outcome::sessionLost;
    if (outcome == Outcome::committed) {
      for (auto& p : batch) p.run = session.serverRun;
    } else if (outcome == Outcome::sessionLost) {
      // Nothing of this batch came back: what is left of the pipeline is
      // dropped with the session (the batches sent behind this one are
      // then written again as well, each when it is ended), and the batch
      // is written as writeBatch writes, on a renewed session.
      leavePipeline(session);
      return writeBatch(lane, batch, rollups);
    }
    if (session.sent.empty()) leavePipeline(session);
    return outcome == Outcome::committed;
  }

  // Out of pipeline mode once nothing more is sent ahead; a session that
  // cannot leave it still holds answers unread, which cannot be trusted,
  // and is abandoned.
  static void leavePipeline(Connection& session) {
    if (PQpipelineStatus(session.conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(session.conn) != 1)
      abandonPipeline(session);
  }

  // A write that commits synchronously flushes the WAL up to its own commit
  // record, and so every batch that committed before it. setval writes the
  // WAL each time and gives the transaction an id, which is what makes its
  // commit wait for the flush (a read-only statement commits without one).
  // A session lost on the way is renewed and the flush tried once more: the
  // server's run that comes back tells whether it is the run the batches
  // committed in.
  std::optional<std::uint64_t> syncCommitted() override {
    static const std::string kFlushSql = "SELECT setval('flush_mark', 1), " + kServerRun;
    std::lock_guard lock(flushMutex_);
    try {
      const auto flushed = flusher_.run(kFlushSql, {});
      return std::stoull(value(flushed.get(), 0, 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void finish() override {
    // A lost session is not taken up again only to settle.
    if (PQstatus(writer_.conn) == CONNECTION_OK) settleAtClose();
    for (auto& session : others_) {
      PQfinish(session.conn);
      session.conn = nullptr;
    }
    PQfinish(writer_.conn);
    writer_.conn = nullptr;
    std::lock_guard lock(flushMutex_);
    PQfinish(flusher_.conn);
    flusher_.conn = nullptr;
  }

 private:
  std::string url_;
  Connection writer_;  // the first lane's: batches, chores and migration
  // Three: the collector benchmark's ingest went faster with three lanes
  // than with two or four (with four the batches were smaller, and each
  // report cost the server more).
  static constexpr std::size_t kLanes = 3;
  std::array<Connection, kLanes - 1> others_;  // the other lanes': batches only
  std::mutex readMutex_;
  Connection reader_;
  // Small writes outside the report batches (sessions, the import), on their own session.
  std::mutex smallMutex_;
  Connection small_;
  std::size_t settlesSinceVacuum_ = 0;  // on the first lane's thread (afterSettle)
  // The flushes that make batches durable under group commit
  // (syncCommitted), on a session of their own so that no lane waits for them.
  std::mutex flushMutex_;
  Connection flusher_;

  bool talliesHeld() override {
    std::lock_guard lock(readMutex_);
    return PQntuples(reader_.run(kAnyTalliesHeldSql, {}).get()) > 0;
  }

  // What a lane's session needs, at the start and after every renewal.
  static void prepareWriter(Connection& session) {
    prepareOrThrow(session.conn, "insert_batch", kInsertBatchSql.c_str());
    prepareOrThrow(session.conn, "insert_held_batch", kInsertHeldBatchSql.c_str());
    session.serverRun = serverRunOf(session.conn);
  }

  enum class Outcome { committed, failed, sessionLost };

  // Under group commit: the batch, its answers and its held tallies in one
  // statement, which is its transaction (kInsertHeldBatchSql). A report
  // counts only once the statement's rows came back, which is after it
  // committed.
  Outcome heldBatch(Connection& session, std::vector<Pending>& batch, const RollupDelta& rollups) {
    const std::string tallies = rollups.encode();
    const BatchParameters parameters(reportsOf(batch), &tallies);
    const Result inserted = wrap(PQexecPrepared(session.conn, "insert_held_batch", parameters.count(),
                                                parameters.values(), parameters.lengths(), parameters.formats(), 0));
    if (takeIds(inserted, batch)) return Outcome::committed;
    return PQstatus(session.conn) != CONNECTION_OK ? Outcome::sessionLost : Outcome::failed;
  }

  // The answer to a batch sent ahead: its rows, then the end of its
  // results, then its sync, which comes once the transaction committed; a
  // report counts only then.
  static Outcome heldAnswer(Connection& session, std::vector<Pending>& batch) {
    const Result inserted = nextResult(session);
    bool ok = takeIds(inserted, batch);
    // Then the sync, or first an error that the commit raised.
    bool synced = inserted && PQresultStatus(inserted.get()) == PGRES_PIPELINE_SYNC;
    for (int i = 0; i < 2 && !synced; ++i) {
      const Result next = nextResult(session);
      if (!next) break;
      synced = PQresultStatus(next.get()) == PGRES_PIPELINE_SYNC;
      if (!synced) ok = false;
    }
    if (synced) return ok ? Outcome::committed : Outcome::failed;
    if (PQstatus(session.conn) != CONNECTION_OK) return ok ? Outcome::failed : Outcome::sessionLost;
    abandonPipeline(session);  // its answers are out of step
    return Outcome::failed;
  }

  Connection& laneSession(std::size_t lane) { return lane == 0 ? writer_ : others_.at(lane - 1); }

  // The batch's reports, in its order, as BatchParameters reads them.
  static std::vector<const NewReport*> reportsOf(const std::vector<Pending>& batch) {
    std::vector<const NewReport*> reports;
    reports.reserve(batch.size());
    for (const auto& p : batch) reports.push_back(&p.report);
    return reports;
  }

  // The insert's rows, (position in the batch from 1, id), as the batch's
  // ids, in place of any an earlier try left: false unless every report got
  // one.
  static bool takeIds(const Result& inserted, std::vector<Pending>& batch) {
    for (auto& p : batch) p.id.reset();
    if (!inserted || PQresultStatus(inserted.get()) != PGRES_TUPLES_OK || PQntuples(inserted.get()) != int(batch.size()))
      return false;
    for (int i = 0; i < PQntuples(inserted.get()); ++i) {
      const auto n = std::stoull(value(inserted.get(), i, 0));
      if (n >= 1 && n <= batch.size()) batch[n - 1].id = std::stoll(value(inserted.get(), i, 1));
    }
    return std::all_of(batch.begin(), batch.end(), [](const Pending& p) { return p.id.has_value(); });
  }

  // Without group commit: the whole batch in one round trip, BEGIN, the
  // batch's insert with its answers, its tallies, COMMIT and a sync, sent
  // together; then the results are read in order. A report counts only once
  // COMMIT came back.
  Outcome pipeline(Connection& session, std::vector<Pending>& batch, const std::vector<SqlChange>& changes) {
    if (PQpipelineStatus(session.conn) != PQ_PIPELINE_OFF && !PQexitPipelineMode(session.conn)) return Outcome::failed;
    if (!prepareChanges(session, changes)) return Outcome::sessionLost;
    if (PQenterPipelineMode(session.conn) != 1) return Outcome::failed;
    bool sent = PQsendQueryParams(session.conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    {
      const BatchParameters parameters(reportsOf(batch));  // libpq copies them as it sends
      sent = sent && PQsendQueryPrepared(session.conn, "insert_batch", parameters.count(), parameters.values(),
                                         parameters.lengths(), parameters.formats(), 0) == 1;
    }
    // The batch's tallies, summed and in key order, in its transaction and
    // its round trip.
    sent = sent && sendChanges(session, changes);
    sent = sent && PQsendQueryParams(session.conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    sent = sent && PQpipelineSync(session.conn) == 1;
    if (!sent) {
      abandonPipeline(session);
      return Outcome::failed;
    }
    bool ok = true;
    {
      const Result begun = nextResult(session);
      if (!begun || !succeeded(begun)) {
        const bool dead = PQstatus(session.conn) != CONNECTION_OK;
        abandonPipeline(session);
        if (dead) return Outcome::sessionLost;
        ok = false;
      }
    }
    {
      const Result inserted = nextResult(session);
      if (!inserted) {  // the connection is gone
        abandonPipeline(session);
        return Outcome::failed;
      }
      ok = ok && takeIds(inserted, batch);
    }
    const auto changed = readChanges(session, changes.size());
    if (!changed) return Outcome::failed;
    ok = ok && *changed;
    const Result committed = nextResult(session);
    if (!committed) {  // the connection is gone
      abandonPipeline(session);
      return Outcome::failed;
    }
    ok = ok && PQresultStatus(committed.get()) == PGRES_COMMAND_OK &&
         std::string_view(PQcmdStatus(committed.get())) == "COMMIT";
    if (!endPipeline(session)) return Outcome::failed;
    if (!ok) wrap(PQexec(session.conn, "ROLLBACK"));  // a failed statement leaves the transaction open
    return ok ? Outcome::committed : Outcome::failed;
  }

  // After a broken pipeline: drop the session, so the next batch starts on a
  // new one rather than reading this one's leftovers.
  static void abandonPipeline(Connection& session) { session.reset(); }

  // Statements sent in one pipeline at most, one round trip: few enough
  // that neither side's buffers fill while the other waits.
  static constexpr std::size_t kPerRoundTrip = 500;

  // The pipeline's sync read and the session back out of pipeline mode;
  // false (the session abandoned) when the sync did not come.
  static bool endPipeline(Connection& session) {
    const Result synced = nextResult(session);
    if (!synced || PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC) {
      abandonPipeline(session);
      return false;
    }
    PQexitPipelineMode(session.conn);
    return true;
  }

  // The texts of changes that stay the same (the tallies' upserts, one per
  // table) prepared on the session once, before the first use of each;
  // false when the server refused one.
  static bool prepareChanges(Connection& session, const std::vector<SqlChange>& changes) {
    for (const auto& change : changes)
      if (change.sameText && !session.prepare(change.sql)) return false;
    return true;
  }

  // The changes' statements, queued in the session's pipeline in order
  // (prepared by prepareChanges).
  static bool sendChanges(Connection& session, std::span<const SqlChange> changes) {
    bool sent = true;
    for (const auto& change : changes) {
      const TextParameters params(change.params);  // libpq copies them as it sends
      if (change.sameText)
        sent = sent && PQsendQueryPrepared(session.conn, session.prepared.at(change.sql).c_str(), params.count(),
                                           params.values(), nullptr, nullptr, 0) == 1;
      else
        sent = sent && PQsendQueryParams(session.conn, change.sql.c_str(), params.count(), nullptr, params.values(),
                                         nullptr, nullptr, 0) == 1;
    }
    return sent;
  }

  // The next result in a pipeline: each query gives one result and then a
  // null, the sync one result.
  static Result nextResult(Connection& session) {
    Result r = wrap(PQgetResult(session.conn));
    if (r && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) wrap(PQgetResult(session.conn));
    return r;
  }

  // The results of count changes sent with sendChanges: whether all of them
  // succeeded, or nothing when the session broke (it is then abandoned).
  static std::optional<bool> readChanges(Connection& session, std::size_t count) {
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
      const Result changed = nextResult(session);
      if (!changed) {
        abandonPipeline(session);
        return std::nullopt;
      }
      ok = ok && PQresultStatus(changed.get()) == PGRES_COMMAND_OK;
    }
    return ok;
  }
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings) {
  return std::make_unique<PostgresStore>(settings);
}

}  // namespace collector

#include "store/schema.h"

#include <algorithm>

#include "store/rollups.h"

namespace collector {
namespace {

std::string parameters(Dialect dialect, int count) { return placeholders(dialect, count); }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

const char* const kVersion1 = R"sql(
CREATE TABLE reports (
  id ID_COLUMN,
  received_at BIGINT NOT NULL,
  client_ip TEXT NOT NULL,
  school TEXT NOT NULL,
  local_ip TEXT NOT NULL,
  public_ip TEXT NOT NULL,
  configured_dns TEXT NOT NULL,
  interfaces_info TEXT NOT NULL,
  routes TEXT NOT NULL,
  outbound_if TEXT NOT NULL,
  c4_result TEXT NOT NULL,
  probe_failed INTEGER NOT NULL,
  answer_count INTEGER NOT NULL,
  raw_body BYTES_TYPE NOT NULL
);
CREATE INDEX reports_received_at ON reports (received_at);
CREATE INDEX reports_school ON reports (school, received_at);
CREATE TABLE probe_answers (
  report_id BIGINT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  address TEXT NOT NULL,
  carrier TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
);
CREATE INDEX probe_answers_carrier ON probe_answers (carrier);
)sql";

// Migration "sessions": dashboard logins live in the database, so every
// instance on it honours them and a restart logs nobody out. Only the
// SHA-256 of the cookie value is kept: a copy of the table opens no session.
const char* const kSessions = R"sql(
CREATE TABLE dashboard_sessions (
  token_sha256 TEXT PRIMARY KEY,
  expires_at BIGINT NOT NULL
);
CREATE INDEX dashboard_sessions_expires_at ON dashboard_sessions (expires_at);
)sql";

// Migration "derived": what the collector works out from each report (see
// DerivedColumns), kept as columns so the dashboard filters and groups by
// them. NULL until filled: reports stored before this step get them from
// relabelReports at the next start, found through the partial index. The
// alias table maps a school key to the school it is merged into. The index
// on the raw school name goes: nothing reads by it any more, and PostgreSQL
// refused the whole report when a name over about 2.7 kB did not fit an
// index entry (school_key is cut to 256 bytes for that reason).
const char* const kDerived = R"sql(
DROP INDEX reports_school;
ALTER TABLE reports ADD COLUMN public_carrier TEXT;
ALTER TABLE reports ADD COLUMN probe_server TEXT;
ALTER TABLE reports ADD COLUMN probe_outcome TEXT;
ALTER TABLE reports ADD COLUMN egress_match TEXT;
ALTER TABLE reports ADD COLUMN school_key TEXT;
CREATE INDEX reports_school_key ON reports (school_key, received_at);
CREATE INDEX reports_probe_server ON reports (probe_server, received_at);
CREATE INDEX reports_probe_outcome ON reports (probe_outcome, received_at);
CREATE INDEX reports_public_carrier ON reports (public_carrier, egress_match);
CREATE INDEX reports_underived ON reports (id) WHERE school_key IS NULL;
CREATE TABLE school_aliases (
  alias_key TEXT PRIMARY KEY,
  school_key TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX school_aliases_school_key ON school_aliases (school_key);
)sql";

// Migration "rollups": see store/rollups.h. Indexes for the list's filters
// walked in id order, and the tallies of reports stored before it.
std::string rollupsMigration(Dialect dialect) {
  std::string out = rollupTablesSql(1);
  out += "CREATE INDEX reports_failed ON reports (probe_failed, id);\n"
         "CREATE INDEX reports_school_key_id ON reports (school_key, id);\n"
         "CREATE INDEX probe_answers_carrier_report ON probe_answers (carrier, report_id);\n";
  if (dialect == Dialect::sqlite)
    out += "CREATE TABLE report_id_days (day BIGINT PRIMARY KEY, first_id BIGINT NOT NULL, last_id BIGINT NOT NULL);\n" +
           IdDays::rebuildSql() + ";\n";
  for (const auto& step : rebuildRollupsSql(dialect, 1)) out += step + ";\n";
  return out;
}

// Migration "egress": the egress tallies (see store/rollups.h), filled from
// the reports stored before it. Reports not derived yet count as 未知 here;
// deriving them at the next start rebuilds the rollups.
std::string egressMigration(Dialect dialect) {
  std::string out = rollupTablesSql(2);
  for (const auto& step : rebuildRollupsSql(dialect, 2)) out += step + ";\n";
  return out;
}

// Migration "survey": the tallies of the resolvers, failures and trend
// views, filled as the egress ones are.
std::string surveyMigration(Dialect dialect) {
  std::string out = rollupTablesSql(3);
  for (const auto& step : rebuildRollupsSql(dialect, 3)) out += step + ";\n";
  return out;
}

// An ALTER TABLE that sets lz4 compression on columns, for new rows: run
// where the server has lz4, skipped where it does not (built without it, or
// older than PostgreSQL 14), which then keeps pglz. alter holds no quote.
std::string withLz4IfThere(const std::string& alter) {
  return "\nDO $$\nBEGIN\n  EXECUTE '" + alter +
         "';\nEXCEPTION WHEN feature_not_supported OR syntax_error THEN\n  NULL;\nEND\n$$;\n";
}

// Migration "lz4": PostgreSQL compresses the large columns of a report (the
// raw body, the routes, the adapters) with pglz by default, which costs the
// server more CPU at ingest than anything else it does for a report; lz4
// takes a fraction of that. New rows only. A server without lz4 keeps
// pglz. Nothing to do on SQLite, which does not compress.
const std::string kLz4Postgres = withLz4IfThere(
    "ALTER TABLE reports ALTER COLUMN raw_body SET COMPRESSION lz4,"
    " ALTER COLUMN routes SET COMPRESSION lz4, ALTER COLUMN interfaces_info SET COMPRESSION lz4");

// Migration "one copy" (SQLite): the adapters and the route table are most
// of a report's bytes and were kept twice, as columns and inside raw_body.
// Nothing filters or groups by them, so the columns become virtual: read
// from raw_body (by report_member, which every connection of ours
// registers) when a query names them, stored nowhere. Existing rows are
// rewritten without them; the pages freed are reused by new reports.
const char* const kOneCopySqlite = R"sql(
ALTER TABLE reports DROP COLUMN interfaces_info;
ALTER TABLE reports DROP COLUMN routes;
ALTER TABLE reports ADD COLUMN interfaces_info TEXT GENERATED ALWAYS AS (report_member(raw_body, 'interfaces_info')) VIRTUAL;
ALTER TABLE reports ADD COLUMN routes TEXT GENERATED ALWAYS AS (report_member(raw_body, 'routes')) VIRTUAL;
)sql";

// Migration "one copy everywhere": the adapters and the route table are
// read from raw_body by whoever needs them (the export walk, relabel), on
// both stores. On SQLite the two virtual columns of "one copy" go: SQLite
// works out every generated column on each insert, virtual ones too, so
// they cost two scans of every body on the writer thread, and SELECT *
// failed wherever report_member is unknown (the sqlite3 shell). On
// PostgreSQL the two columns go, which halves what each insert writes and
// compresses; dropping a column there rewrites no row either.
const char* const kOneCopyEverywhere = R"sql(
ALTER TABLE reports DROP COLUMN interfaces_info;
ALTER TABLE reports DROP COLUMN routes;
)sql";

// Migration "one carrier index": probe_answers_carrier (carrier) is the
// first column of probe_answers_carrier_report (carrier, report_id), which
// serves every query the first did; each answer row cost one index more
// to write and to keep.
const char* const kOneCarrierIndex = "DROP INDEX probe_answers_carrier;\n";

// Migration "keyed tables" (SQLite): the rollup tables and probe_answers
// are looked up and written by their primary key only. As plain tables
// each was two B-trees, the rows by rowid and the key beside them, so
// every tally and answer cost two page changes, and each commit wrote
// both; WITHOUT ROWID keeps a row in its key's B-tree alone.
std::string keyedTablesSqlite() {
  return rollupTablesWithoutRowidSql() + R"sql(
CREATE TABLE probe_answers_keyed (
  report_id BIGINT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  address TEXT NOT NULL,
  carrier TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
) WITHOUT ROWID;
INSERT INTO probe_answers_keyed (report_id, position, address, carrier)
  SELECT report_id, position, address, carrier FROM probe_answers;
DROP TABLE probe_answers;
ALTER TABLE probe_answers_keyed RENAME TO probe_answers;
CREATE INDEX probe_answers_carrier_report ON probe_answers (carrier, report_id);
)sql";
}

// Migration "alerts": the changes the alert monitor raised (one row each,
// recovered in place, so raising and recovering are single statements), one
// delivery row per change, event and webhook, and the lease that lets one
// collector of several on a database check and send. open_key is the
// change's key while it is raised: its uniqueness keeps a change from being
// raised twice whatever the instances do.
const char* const kAlerts = R"sql(
CREATE TABLE alert_changes (
  id ID_COLUMN,
  change_key TEXT NOT NULL,
  open_key TEXT UNIQUE,
  school_key TEXT NOT NULL,
  school TEXT NOT NULL,
  probe_server TEXT NOT NULL,
  kind TEXT NOT NULL,
  before_value TEXT NOT NULL,
  after_value TEXT NOT NULL,
  before_reports BIGINT NOT NULL,
  after_reports BIGINT NOT NULL,
  baseline_from BIGINT NOT NULL,
  baseline_to BIGINT NOT NULL,
  window_from BIGINT NOT NULL,
  window_to BIGINT NOT NULL,
  raised_at BIGINT NOT NULL,
  raised_queued INTEGER NOT NULL DEFAULT 0,
  recovered_at BIGINT,
  recovered_value TEXT,
  recovered_queued INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX alert_changes_raised_at ON alert_changes (raised_at);
CREATE TABLE alert_deliveries (
  change_id BIGINT NOT NULL REFERENCES alert_changes (id) ON DELETE CASCADE,
  event TEXT NOT NULL,
  target TEXT NOT NULL,
  target_label TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt_at BIGINT NOT NULL,
  last_error TEXT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (change_id, event, target)
);
CREATE INDEX alert_deliveries_due ON alert_deliveries (state, next_attempt_at);
CREATE TABLE alert_lease (
  name TEXT PRIMARY KEY,
  holder TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
INSERT INTO alert_lease (name, holder, expires_at) VALUES ('alerts', '', 0);
)sql";

}  // namespace

std::string placeholders(Dialect dialect, int count, int first) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    if (i > first) out += ',';
    if (dialect == Dialect::sqlite) {
      out += '?';
    } else {
      out += '$';
      out += std::to_string(i);
    }
  }
  return out;
}

bool storesColumn(std::string_view column) { return column != "interfaces_info" && column != "routes"; }

int storedColumnCount() {
  return static_cast<int>(std::count_if(kReportColumnNames.begin(), kReportColumnNames.end(), storesColumn));
}

std::string reportColumnsSql(Dialect dialect, bool withId) {
  std::string out = withId ? "id" : "";
  for (const auto column : kReportColumnNames)
    if (storesColumn(column)) out += (out.empty() ? "" : ", ") + std::string(column);
  return out;
}

// Migration "held tallies" (SQLite): under group commit a batch's rollup
// tallies are kept here, in the batch's own transaction, and added to the
// rollup tables every few dozen batches and before anything reads them (see
// BatchWriter::holdTallies): a row here instead of a page of every rollup
// table in each commit.
const char* const kHeldTalliesSqlite = R"sql(
CREATE TABLE rollup_pending (
  batch INTEGER PRIMARY KEY,
  tallies BLOB NOT NULL
);
)sql";

// Migration "held tallies" (PostgreSQL): as on SQLite, batches written
// under group commit keep their tallies here (see BatchWriter::holdTallies).
const char* const kHeldTalliesPostgres = R"sql(
CREATE TABLE rollup_pending (
  batch BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  tallies BYTEA NOT NULL
);
)sql";

// Migration "answers follow reports" (PostgreSQL): the foreign key from
// probe_answers to reports had the server run a query, and lock the report's
// row, for every answer written: a good share of its work at ingest, for a
// reference that holds by construction (a report and its answers are
// written in one statement, and nothing else writes answers). Triggers keep
// what the key's ON DELETE CASCADE did, and what it made of a TRUNCATE:
// whatever deletes reports (retention, a DELETE typed in psql) deletes their
// answers in the same statement. SQLite checks the key at little cost and
// keeps it.
const char* const kAnswersFollowReportsPostgres = R"sql(
DO $$
DECLARE
  c text;
BEGIN
  FOR c IN SELECT conname FROM pg_constraint WHERE conrelid = 'probe_answers'::regclass AND contype = 'f' LOOP
    EXECUTE 'ALTER TABLE probe_answers DROP CONSTRAINT ' || quote_ident(c);
  END LOOP;
END
$$;
CREATE FUNCTION probe_answers_of_deleted_reports() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  -- Planned for each delete, for the reports it deleted: a plan kept from
  -- one large delete would scan every answer for each small one after it.
  EXECUTE 'DELETE FROM probe_answers WHERE report_id IN (SELECT id FROM deleted_reports)';
  RETURN NULL;
END
$$;
CREATE TRIGGER reports_delete_answers AFTER DELETE ON reports REFERENCING OLD TABLE AS deleted_reports
  FOR EACH STATEMENT EXECUTE FUNCTION probe_answers_of_deleted_reports();
CREATE FUNCTION probe_answers_of_truncated_reports() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE probe_answers;
  RETURN NULL;
END
$$;
CREATE TRIGGER reports_truncate_answers AFTER TRUNCATE ON reports
  FOR EACH STATEMENT EXECUTE FUNCTION probe_answers_of_truncated_reports();
)sql";

// Migration "flush mark" (PostgreSQL): batches written under group commit
// commit without waiting for the WAL flush, and one small synchronous write
// of this sequence then flushes all of them at once (see the PostgreSQL
// store's syncCommitted).
const char* const kFlushMarkPostgres = "CREATE SEQUENCE flush_mark;\n";

// Migration "lean held tallies" (PostgreSQL): every batch inserts a row of
// rollup_pending, and a settle takes the table whole, so its key was never
// read. Its identity sequence and primary key cost each batch a nextval, an
// index entry and two of the locks a backend keeps in its fast path (sixteen;
// a batch took seventeen). A batch's tallies take over two kilobytes, past
// which the server compresses a row's large values: with lz4 rather than
// pglz, as the reports' large columns are (migration "lz4").
const std::string kLeanHeldTalliesPostgres =
    "ALTER TABLE rollup_pending DROP COLUMN batch;\n" +
    withLz4IfThere("ALTER TABLE rollup_pending ALTER COLUMN tallies SET COMPRESSION lz4");

std::vector<std::string> migrations(Dialect dialect) {
  // SQLite only keeps ids unique for ever (no reuse after a delete) with
  // AUTOINCREMENT on the rowid column.
  const bool lite = dialect == Dialect::sqlite;
  std::string v1 = replaceAll(kVersion1, "ID_COLUMN",
                              lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY");
  v1 = replaceAll(v1, "BYTES_TYPE", lite ? "BLOB" : "BYTEA");
  return {v1, kSessions, kDerived, rollupsMigration(dialect), lite ? "" : kLz4Postgres, egressMigration(dialect),
          surveyMigration(dialect), lite ? kOneCopySqlite : "",
          replaceAll(kAlerts, "ID_COLUMN",
                     lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"),
          kOneCopyEverywhere, kOneCarrierIndex, lite ? keyedTablesSqlite() : "", lite ? kHeldTalliesSqlite : "",
          lite ? "" : kHeldTalliesPostgres, lite ? "" : kAnswersFollowReportsPostgres, lite ? "" : kFlushMarkPostgres,
          lite ? "" : kLeanHeldTalliesPostgres};
}

namespace {
// " VALUES (...), (...)": `rows` rows of `columns` placeholders.
std::string valuesSql(Dialect dialect, int columns, int rows) {
  std::string out = " VALUES ";
  for (int row = 0; row < rows; ++row)
    out += (row ? ", (" : "(") + placeholders(dialect, columns, 1 + row * columns) + ")";
  return out;
}
}  // namespace

std::string insertReportSql(Dialect dialect, bool withId, int rows) {
  const int stored = storedColumnCount() + (withId ? 1 : 0);
  return "INSERT INTO reports (" + reportColumnsSql(dialect, withId) + ")" +
         (withId && dialect == Dialect::postgresql ? " OVERRIDING SYSTEM VALUE" : "") + valuesSql(dialect, stored, rows);
}

std::string updateDerivedSql(Dialect dialect) {
  const bool lite = dialect == Dialect::sqlite;
  return std::string("UPDATE reports SET public_carrier = ") + (lite ? "?" : "$1") + ", probe_server = " +
         (lite ? "?" : "$2") + ", probe_outcome = " + (lite ? "?" : "$3") + ", egress_match = " + (lite ? "?" : "$4") +
         ", school_key = " + (lite ? "?" : "$5") + " WHERE id = " + (lite ? "?" : "$6");
}

std::string insertAnswerSql(Dialect dialect, int rows) {
  return "INSERT INTO probe_answers (report_id, position, address, carrier)" + valuesSql(dialect, 4, rows);
}

std::string rawBodySql(Dialect dialect, const std::string& column) {
  return dialect == Dialect::sqlite ? "report_body(" + column + ")" : "convert_from(" + column + ", 'UTF8')";
}

std::string saveSessionSql(Dialect dialect) {
  return "INSERT INTO dashboard_sessions (token_sha256, expires_at) VALUES (" + parameters(dialect, 2) + ")";
}

std::string sessionValidSql(Dialect dialect) {
  return "SELECT 1 FROM dashboard_sessions WHERE token_sha256 = " + parameters(dialect, 1) +
         " AND expires_at > " + (dialect == Dialect::sqlite ? "?" : "$2");
}

std::string deleteSessionSql(Dialect dialect) {
  return "DELETE FROM dashboard_sessions WHERE token_sha256 = " + parameters(dialect, 1);
}

std::string pruneSessionsSql(Dialect dialect) {
  // The expired ones, and beyond the newest kMaxSessions the oldest: logins
  // are rare, and the table must not grow without bound.
  return "DELETE FROM dashboard_sessions WHERE expires_at <= " + parameters(dialect, 1) +
         " OR token_sha256 IN (SELECT token_sha256 FROM dashboard_sessions ORDER BY expires_at DESC" +
         (dialect == Dialect::sqlite ? " LIMIT -1" : "") + " OFFSET 1000)";
}

std::string answersOfSql(Dialect dialect) {
  return std::string("SELECT address, carrier FROM probe_answers WHERE report_id = ") +
         (dialect == Dialect::sqlite ? "?" : "$1") + " ORDER BY position";
}

}  // namespace collector

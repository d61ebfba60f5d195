#include "store/schema.h"

namespace collector {
namespace {

// "?" for SQLite, "$1".."$n" for PostgreSQL.
std::string parameters(Dialect dialect, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) out += ',';
    out += dialect == Dialect::sqlite ? "?" : "$" + std::to_string(i);
  }
  return out;
}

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

// Rollups: tallies kept at ingest, in the transaction of the report, so the
// dashboard's views read a few thousand rows instead of every report. Days
// are UTC day numbers; the per-day chart, which is drawn in the viewer's time
// zone, reads quarter hours, which every real zone offset divides. The probe
// outcome is a text ("ok", "failed"), so finer outcomes become more values of
// the same column rather than new columns. Retention subtracts what it
// deletes, and a row whose count reaches zero is removed.
const char* const kVersion2 = R"sql(
CREATE TABLE rollup_quarters (
  quarter BIGINT NOT NULL,
  probe_outcome TEXT NOT NULL,
  reports BIGINT NOT NULL,
  PRIMARY KEY (quarter, probe_outcome)
);
CREATE TABLE rollup_schools (
  day BIGINT NOT NULL,
  school TEXT NOT NULL,
  probe_outcome TEXT NOT NULL,
  reports BIGINT NOT NULL,
  last_received_at BIGINT NOT NULL,
  PRIMARY KEY (day, school, probe_outcome)
);
CREATE TABLE rollup_carriers (
  day BIGINT NOT NULL,
  school TEXT NOT NULL,
  carrier TEXT NOT NULL,
  probe_outcome TEXT NOT NULL,
  reports BIGINT NOT NULL,
  answers BIGINT NOT NULL,
  PRIMARY KEY (day, school, carrier, probe_outcome)
);
CREATE TABLE rollup_public_ips (
  day BIGINT NOT NULL,
  school TEXT NOT NULL,
  public_ip TEXT NOT NULL,
  probe_outcome TEXT NOT NULL,
  reports BIGINT NOT NULL,
  PRIMARY KEY (day, school, public_ip, probe_outcome)
);
CREATE TABLE rollup_dns (
  day BIGINT NOT NULL,
  school TEXT NOT NULL,
  configured_dns TEXT NOT NULL,
  probe_outcome TEXT NOT NULL,
  reports BIGINT NOT NULL,
  PRIMARY KEY (day, school, configured_dns, probe_outcome)
);
CREATE INDEX reports_failed ON reports (probe_failed, id);
CREATE INDEX reports_school_id ON reports (school, id);
CREATE INDEX probe_answers_carrier_report ON probe_answers (carrier, report_id);
INSERT INTO rollup_quarters (quarter, probe_outcome, reports)
  SELECT received_at / 900000, CASE WHEN probe_failed <> 0 THEN 'failed' ELSE 'ok' END, COUNT(*)
  FROM reports GROUP BY 1, 2;
INSERT INTO rollup_schools (day, school, probe_outcome, reports, last_received_at)
  SELECT received_at / 86400000, school, CASE WHEN probe_failed <> 0 THEN 'failed' ELSE 'ok' END, COUNT(*),
         MAX(received_at)
  FROM reports GROUP BY 1, 2, 3;
INSERT INTO rollup_carriers (day, school, carrier, probe_outcome, reports, answers)
  SELECT r.received_at / 86400000, r.school, a.carrier, CASE WHEN r.probe_failed <> 0 THEN 'failed' ELSE 'ok' END,
         COUNT(DISTINCT r.id), COUNT(*)
  FROM reports r JOIN probe_answers a ON a.report_id = r.id GROUP BY 1, 2, 3, 4;
INSERT INTO rollup_public_ips (day, school, public_ip, probe_outcome, reports)
  SELECT received_at / 86400000, school, public_ip, CASE WHEN probe_failed <> 0 THEN 'failed' ELSE 'ok' END, COUNT(*)
  FROM reports GROUP BY 1, 2, 3, 4;
INSERT INTO rollup_dns (day, school, configured_dns, probe_outcome, reports)
  SELECT received_at / 86400000, school, configured_dns, CASE WHEN probe_failed <> 0 THEN 'failed' ELSE 'ok' END,
         COUNT(*)
  FROM reports GROUP BY 1, 2, 3, 4;
)sql";

}  // namespace

std::vector<std::string> migrations(Dialect dialect) {
  // SQLite only keeps ids unique for ever (no reuse after a delete) with
  // AUTOINCREMENT on the rowid column.
  const bool lite = dialect == Dialect::sqlite;
  std::string v1 = replaceAll(kVersion1, "ID_COLUMN",
                              lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY");
  v1 = replaceAll(v1, "BYTES_TYPE", lite ? "BLOB" : "BYTEA");
  return {v1, kVersion2};
}

std::string insertReportSql(Dialect dialect) {
  return "INSERT INTO reports (received_at, client_ip, school, local_ip, public_ip, configured_dns,"
         " interfaces_info, routes, outbound_if, c4_result, probe_failed, answer_count, raw_body) VALUES (" +
         parameters(dialect, 13) + ")" + (dialect == Dialect::postgresql ? " RETURNING id" : "");
}

std::string insertAnswerSql(Dialect dialect) {
  return "INSERT INTO probe_answers (report_id, position, address, carrier) VALUES (" + parameters(dialect, 4) + ")";
}

std::string reportsAfterSql(Dialect dialect) {
  const bool lite = dialect == Dialect::sqlite;
  return std::string("SELECT id, received_at, client_ip, school, local_ip, public_ip, configured_dns, interfaces_info,"
                     " routes, outbound_if, c4_result, probe_failed, raw_body FROM reports WHERE id > ") +
         (lite ? "?" : "$1") + " ORDER BY id LIMIT " + (lite ? "?" : "$2");
}

std::string answersOfSql(Dialect dialect) {
  return std::string("SELECT address, carrier FROM probe_answers WHERE report_id = ") +
         (dialect == Dialect::sqlite ? "?" : "$1") + " ORDER BY position";
}

}  // namespace collector

#pragma once
// The tables both stores share, written once and spelled for each dialect.
#include <string>
#include <vector>

namespace collector {

enum class Dialect { sqlite, postgresql };

// Schema versions in order: entry N brings a database from version N to N+1.
std::vector<std::string> migrations(Dialect dialect);

// INSERT INTO reports ... with 13 parameters in column order: received_at,
// client_ip, the eight members, probe_failed, answer_count, raw_body.
std::string insertReportSql(Dialect dialect);
std::string insertAnswerSql(Dialect dialect);  // report_id, position, address, carrier
std::string reportsAfterSql(Dialect dialect);  // after id, limit
std::string answersOfSql(Dialect dialect);     // report id
// Dashboard sessions by the hex SHA-256 of the cookie value.
std::string saveSessionSql(Dialect dialect);    // digest, expires at (Unix ms)
std::string sessionValidSql(Dialect dialect);   // digest, now (Unix ms); a row when valid
std::string deleteSessionSql(Dialect dialect);  // digest
std::string pruneSessionsSql(Dialect dialect);  // now (Unix ms)

}  // namespace collector

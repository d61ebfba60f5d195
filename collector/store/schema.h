#pragma once
// The tables both stores share, written once and spelled for each dialect.
#include <string>
#include <vector>

namespace collector {

enum class Dialect { sqlite, postgresql };

// Schema versions in order: entry N brings a database from version N to N+1.
std::vector<std::string> migrations(Dialect dialect);

// The columns a report's insert writes, in order: received_at, client_ip,
// the eight members, probe_failed, answer_count, raw_body, then the derived
// public_carrier, probe_server, probe_outcome, egress_match, school_key.
inline constexpr const char* kReportColumns =
    "received_at, client_ip, school, local_ip, public_ip, configured_dns, interfaces_info, routes, outbound_if,"
    " c4_result, probe_failed, answer_count, raw_body, public_carrier, probe_server, probe_outcome, egress_match,"
    " school_key";
inline constexpr int kReportColumnCount = 18;

// INSERT INTO reports (kReportColumns) with 18 parameters.
std::string insertReportSql(Dialect dialect);
std::string insertAnswerSql(Dialect dialect);
// public_carrier, probe_server, probe_outcome, egress_match, school_key, id.
std::string updateDerivedSql(Dialect dialect);  // report_id, position, address, carrier
std::string reportsAfterSql(Dialect dialect);  // after id, limit
std::string answersOfSql(Dialect dialect);     // report id
// Dashboard sessions by the hex SHA-256 of the cookie value.
std::string saveSessionSql(Dialect dialect);    // digest, expires at (Unix ms)
std::string sessionValidSql(Dialect dialect);   // digest, now (Unix ms); a row when valid
std::string deleteSessionSql(Dialect dialect);  // digest
std::string pruneSessionsSql(Dialect dialect);  // now (Unix ms)

}  // namespace collector

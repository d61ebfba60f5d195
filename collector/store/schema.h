#pragma once
// The tables both stores share, written once and spelled for each dialect.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

enum class Dialect { sqlite, postgresql };

// Schema versions in order: entry N brings a database from version N to N+1.
std::vector<std::string> migrations(Dialect dialect);

// A report's columns, in the order its insert writes them: received_at,
// client_ip, the eight members, probe_failed, answer_count, raw_body, then
// the derived public_carrier, probe_server, probe_outcome, egress_match,
// school_key. interfaces_info and routes, most of a report's bytes, are not
// kept twice: whoever needs them reads them from raw_body (reportMember).
inline constexpr std::array<std::string_view, 18> kReportColumnNames = {
    "received_at", "client_ip", "school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
    "outbound_if", "c4_result", "probe_failed", "answer_count", "raw_body", "public_carrier", "probe_server",
    "probe_outcome", "egress_match", "school_key"};
inline constexpr std::size_t kReportColumnCount = kReportColumnNames.size();

// Whether the reports table keeps the column (see above).
bool storesColumn(std::string_view column);
// How many of kReportColumnNames it keeps.
int storedColumnCount();
// The stored columns as "received_at, client_ip, ...", with "id, " first
// when withId.
std::string reportColumnsSql(Dialect dialect, bool withId = false);
// "?" for SQLite, "$first".."$(first+count-1)" for PostgreSQL, comma separated.
std::string placeholders(Dialect dialect, int count, int first = 1);

// INSERT INTO reports with a value for each stored column, the id first
// when withId (an import), for `rows` reports one after another.
std::string insertReportSql(Dialect dialect, bool withId = false, int rows = 1);
// report_id, position, address, carrier, for `rows` answers.
std::string insertAnswerSql(Dialect dialect, int rows = 1);
// A read of the raw body in `column` (raw_body, r.raw_body) that gives the
// bytes as received: SQLite keeps some deflated (store/body_pack.h), which
// report_body undoes; PostgreSQL's are UTF-8 (ingest made sure), so they
// may come over as text.
std::string rawBodySql(Dialect dialect, const std::string& column = "raw_body");
// public_carrier, probe_server, probe_outcome, egress_match, school_key, id.
std::string updateDerivedSql(Dialect dialect);
std::string answersOfSql(Dialect dialect);     // report id
// Dashboard sessions by the hex SHA-256 of the cookie value.
std::string saveSessionSql(Dialect dialect);    // digest, expires at (Unix ms)
std::string sessionValidSql(Dialect dialect);   // digest, now (Unix ms); a row when valid
std::string deleteSessionSql(Dialect dialect);  // digest
std::string pruneSessionsSql(Dialect dialect);  // now (Unix ms)

}  // namespace collector

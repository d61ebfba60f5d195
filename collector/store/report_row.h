#pragma once
// A report as the store writes and reads it: plain data, complete before it
// reaches the store. How it was read from a body and what was worked out
// from it is ingest's business; the store only keeps the values.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "report_members.h"

namespace collector {

// The eight members every report carries, in the agent's order.
using netcheck::kReportKeys;

struct ProbeAnswer {
  std::string address;
  std::string carrier;  // the label in brackets as the agent wrote it
};

// The probe result text taken apart: the answers with their labels, or a
// failed lookup ("解析失败: ..."), which has none.
struct ProbeOutcome {
  bool failed = false;
  std::vector<ProbeAnswer> answers;
};

struct ReportFields {
  std::array<std::string, kReportKeys.size()> values;  // decoded, in kReportKeys order
  ProbeOutcome probe;
};

// What the collector works out from a report and keeps beside it, so the
// dashboard can filter and group by it: columns public_carrier,
// probe_server, probe_outcome, egress_match and school_key.
struct DerivedColumns {
  std::string publicCarrier;
  std::string probeServer;
  std::string probeOutcome;
  std::string egressMatch;
  std::string schoolKey;
  bool operator==(const DerivedColumns&) const = default;
};

// One row for the reports table, with its answers: everything filled.
struct NewReport {
  std::int64_t receivedAtMs = 0;  // Unix time, milliseconds, UTC
  std::string clientAddress;
  std::string rawBody;  // the bytes exactly as received
  ReportFields fields;
  DerivedColumns derived;
  // What the store keeps of rawBody when that differs (Store::prepare:
  // SQLite's deflated form, store/body_pack.h); empty: rawBody itself.
  std::string storedBody;
};

// A report coming back from an export: it keeps its id.
struct ImportedReport {
  std::int64_t id = 0;
  NewReport report;
};

// The school key and the probe server are cut to this many bytes (at a
// character boundary): they are indexed, and PostgreSQL refuses a B-tree
// entry of more than about 2.7 kB, which would fail the report's insert.
inline constexpr std::size_t kMaxSchoolKeyBytes = 256;

// The highest id a report may carry. SQLite's rowid and PostgreSQL's
// identity column both stop at 2^63 - 1; an import that took the sequence
// there would leave no id for the next report, so imported ids must leave
// room: up to 2^53 (also the largest whole number a JSON reader in a
// browser keeps exact).
inline constexpr std::int64_t kMaxReportId = std::int64_t{1} << 53;

}  // namespace collector

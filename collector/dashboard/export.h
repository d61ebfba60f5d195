#pragma once
// The filtered report list as a file: CSV (UTF-8 with a byte-order mark, so
// spreadsheet programs read the Chinese right) or JSON Lines. Produced a page
// at a time, so a million rows never sit in memory together.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dashboard/queries.h"
#include "dashboard/report_json.h"

namespace collector {

enum class ExportFormat { csv, jsonLines };

// One CSV field: quoted when it holds a comma, quote or line break. A field
// that a spreadsheet would take for a formula (=, +, -, @, tab or carriage
// return first) gets a leading apostrophe: school names are typed by anyone.
std::string csvField(const std::string& value);

std::string csvHeader();  // the byte-order mark and the column names
std::string csvLine(const ReportRecord& record);
// A JSON Lines row: reportJson with the ISO time, and with the raw body (the
// bytes as received, which the ingest check made sure are UTF-8 JSON) as
// "raw_body" when given, so that import can restore the report exactly. The
// derived columns are there for readers; import works them out again.
std::string jsonLine(const ReportRecord& record, const std::string* rawBody = nullptr);

// An address cut to its network for sharing: IPv4 (and IPv4-mapped) to
// "a.b.c.0/24", IPv6 to its /48; the empty text for anything that is not
// one address, since it cannot be cut and may still name someone.
std::string redactedAddress(std::string_view text);
// client_ip, local_ip and public_ip of a record cut by redactedAddress;
// every other text through redactText (dashboard/redact.h); the raw body
// dropped.
void redact(ReportRecord& record);

// Gives the export piece by piece: each call the next page of rows as text,
// and nothing once the list is done. Reads pageSize rows per call. With
// redacted, the addresses are cut (redact()) and JSON Lines carry no raw body.
std::function<std::optional<std::string>()> exportProducer(Store& store, ReportFilter filter, ExportFormat format,
                                                           std::int64_t pageSize = 1000, bool redacted = false);

}  // namespace collector

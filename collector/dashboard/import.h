#pragma once
// The JSON Lines export read back: `netcheck-collector import FILE.jsonl`
// restores a backup or moves a store to another database. Every line is
// checked as a report the way ingest checks one; the stored row comes from
// the raw body, so it is what ingest would have stored.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "store/store.h"

namespace collector {

// "2026-03-01T08:00:00.000Z" back to Unix milliseconds; nothing for any
// other spelling.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

// One export line as a report, or why it is not one.
std::variant<ImportedReport, std::string> parseImportLine(std::string_view line);

struct ImportSummary {
  std::size_t written = 0;  // new in the store
  std::size_t skipped = 0;  // their ids were already stored
  std::size_t refused = 0;  // not valid reports; each named on errors
};

// Lines per block, and so reports per transaction: big enough that the
// commit's flush is shared by many, small enough that the two blocks in hand
// (one being checked, one being written) keep memory modest.
inline constexpr std::size_t kImportBlock = 8000;

// Reads lines from in, writes them to the store a block per transaction, and
// names each refused line on errors as "NAME:LINE: reason".
ImportSummary importLines(Store& store, std::istream& in, std::ostream& errors, const std::string& name,
                          std::size_t blockLines = kImportBlock);

}  // namespace collector

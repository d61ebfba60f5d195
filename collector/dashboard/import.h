#pragma once
// The JSON Lines export read back: `netcheck-collector import FILE.jsonl`
// restores a backup or moves a store to another database. Every line goes
// through ingest's pipeline (ingest/pipeline.h) with ingest's limits; the
// stored row comes from the raw body, so it is what ingest would have stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "ingest/pipeline.h"
#include "store/store.h"

namespace collector {

// "2026-03-01T08:00:00.000Z" back to Unix milliseconds; nothing for any
// other spelling.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

// The longest export line that can hold a body of maxBodyBytes: the raw
// body escaped once more (at most twice its bytes: the body's own escapes
// and white space are escaped again), the members beside it (never longer
// than they are in the body), the answers and the rest.
std::size_t maxImportLineBytes(std::size_t maxBodyBytes);

// One export line as a complete row, or why it is not one. The id must be
// 1 to kMaxReportId.
std::variant<ImportedReport, std::string> parseImportLine(std::string_view line, const ReportPipeline& pipeline);

struct ImportSummary {
  std::size_t lines = 0;    // read, blank ones included
  std::size_t written = 0;  // new in the store
  std::size_t skipped = 0;  // their ids were already stored
  std::size_t refused = 0;  // not valid reports; each named on errors
};

// Lines per block, and so reports per transaction: big enough that the
// rollups' upserts and the commit's flush are shared by many, small enough
// that a collector writing the same file waits well under a second for one.
// A block also ends at kImportBlockBytes. It is checked and written in
// eighths, so about two blocks at most are in hand at a time.
inline constexpr std::size_t kImportBlock = 32000;
inline constexpr std::size_t kImportBlockBytes = std::size_t{64} << 20;

// Reads lines from in, writes them to the store a block per transaction, and
// names each refused line on errors as "NAME:LINE: reason". A line longer
// than maxImportLineBytes is refused as it is read, never held whole.
// progress, when given, is called after each part (at most an eighth of a
// block) with the counts so far (reports count as stored once their block is
// committed); the summary comes once they are all on disk.
ImportSummary importLines(Store& store, const ReportPipeline& pipeline, std::istream& in, std::ostream& errors,
                          const std::string& name, std::size_t blockLines = kImportBlock,
                          const std::function<void(const ImportSummary&)>& progress = {});

}  // namespace collector

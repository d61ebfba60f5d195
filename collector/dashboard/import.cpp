#include "dashboard/import.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dashboard/export.h"
#include "json/quick_json.h"
#include "store/rollups.h"

namespace collector {
namespace {

using json = nlohmann::json;

// The members of an export line that import reads, in one pass over the
// line without building it: everything else (the derived columns, the
// answers) is worked out again here and skipped.
class LineReader : public nlohmann::json_sax<json> {
 public:
  enum class Kind { missing, string, integer, tooLarge, other };
  struct Member {
    Kind kind = Kind::missing;
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
  };
  static constexpr std::array<std::string_view, 5> kNames = {"id", "received_at", "client_ip", "raw_body",
                                                             "probe_failed"};
  std::array<Member, kNames.size()> members;
  std::array<Member, kReportKeys.size()> values;
  bool notObject = false;
  std::string error;

  bool null() override { return other(); }
  bool boolean(bool b) override {
    if (Member* m = current()) {
      m->kind = Kind::other;
      m->flag = b;
      m->text = b ? "true" : "false";
    }
    return top();
  }
  bool number_integer(number_integer_t n) override {
    if (Member* m = current()) {
      m->kind = Kind::integer;
      m->number = n;
    }
    return top();
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (Member* m = current()) {
      m->kind = n > static_cast<number_unsigned_t>(INT64_MAX) ? Kind::tooLarge : Kind::integer;
      m->number = static_cast<std::int64_t>(std::min<number_unsigned_t>(n, INT64_MAX));
    }
    return top();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& s) override {
    if (Member* m = current()) {
      m->kind = Kind::string;
      m->text = std::move(s);
    }
    return top();
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      notObject = true;
      return false;
    }
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    member_ = nullptr;
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (name == kNames[i]) member_ = &members[i];
    for (std::size_t i = 0; i < kReportKeys.size(); ++i)
      if (name == kReportKeys[i]) member_ = &values[i];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  // The usual line, well-formed, read in one fast pass as the walk above
  // would read it; false leaves anything else to the walk, which names it.
  bool quickRead(std::string_view text) {
    using Value = TopLevelValue::Kind;
    return readTopLevel(text, [this](std::string_view key, const TopLevelValue& value) {
      Member* m = nullptr;
      for (std::size_t i = 0; i < kNames.size(); ++i)
        if (key == kNames[i]) m = &members[i];
      for (std::size_t i = 0; i < kReportKeys.size(); ++i)
        if (key == kReportKeys[i]) m = &values[i];
      if (!m) return true;
      switch (value.kind) {
        case Value::text:
          m->kind = Kind::string;
          m->text = value.text;
          break;
        case Value::integer:
          m->kind = Kind::integer;
          m->number = value.integer;
          break;
        case Value::largeUnsigned:
          m->kind = Kind::tooLarge;
          m->number = INT64_MAX;
          break;
        case Value::boolean:
          m->kind = Kind::other;
          m->flag = value.flag;
          m->text = value.flag ? "true" : "false";
          break;
        case Value::fraction:
        case Value::null:
        case Value::nested: m->kind = Kind::other; break;
      }
      return true;
    });
  }

 private:
  int depth_ = 0;
  Member* member_ = nullptr;

  // The member a value at the top level belongs to.
  Member* current() {
    Member* m = depth_ == 1 ? member_ : nullptr;
    if (depth_ == 1) member_ = nullptr;
    return m;
  }
  bool top() {
    if (depth_ == 0) notObject = true;
    return depth_ > 0;
  }
  bool other() {
    if (Member* m = current()) m->kind = Kind::other;
    return top();
  }
  bool open() {
    if (Member* m = current()) m->kind = Kind::other;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

// Reads lines of at most maxBytes from in, in large pieces; a longer line is
// skipped to its end without being kept.
class Lines {
 public:
  Lines(std::istream& in, std::size_t maxBytes) : in_(in), max_(maxBytes), buffer_(std::size_t{1} << 20) {}

  enum class Got { line, tooLong, end };

  Got next(std::string& line) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      if (at_ == end_ && !fill()) {
        if (tooLong) return partial_ = false, Got::tooLong;
        return line.empty() && !partial_ ? Got::end : (partial_ = false, Got::line);
      }
      const char* start = buffer_.data() + at_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
      const std::size_t n = newline ? static_cast<std::size_t>(newline - start) : end_ - at_;
      if (!tooLong && line.size() + n > max_) {
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!tooLong) line.append(start, n);
      at_ += n;
      partial_ = true;
      if (newline) {
        ++at_;
        partial_ = false;
        return tooLong ? Got::tooLong : Got::line;
      }
    }
  }

 private:
  std::istream& in_;
  std::size_t max_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, end_ = 0;
  bool partial_ = false;  // a line without its newline yet

  bool fill() {
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    at_ = 0;
    end_ = static_cast<std::size_t>(in_.gcount());
    return end_ > 0;
  }
};

}  // namespace

std::optional<std::int64_t> parseIsoTime(std::string_view text) {
  int year, month, day, hour, minute, second, milli;
  char z = 0;
  if (text.size() != 24 ||
      std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute,
                  &second, &milli, &z) != 8 || z != 'Z')
    return std::nullopt;
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::int64_t ms = static_cast<std::int64_t>(timegm(&utc)) * 1000 + milli;
  // Only the export's own spelling: whatever timegm would quietly carry over
  // (a 31st of February, hour 24) comes back different and is refused.
  if (ms < 0 || isoTime(ms) != text) return std::nullopt;
  return ms;
}

std::size_t maxImportLineBytes(std::size_t maxBodyBytes) { return 3 * maxBodyBytes + (std::size_t{64} << 10); }

std::variant<ImportedReport, std::string> parseImportLine(std::string_view text, const ReportPipeline& pipeline) {
  using Kind = LineReader::Kind;
  LineReader line;
  if (!line.quickRead(text)) {
    line = LineReader();
    const bool parsed = json::sax_parse(text.begin(), text.end(), &line, json::input_format_t::json, true);
    if (line.notObject) return std::string("not a JSON object");
    if (!parsed) return "not JSON (" + (line.error.empty() ? std::string("malformed") : line.error) + ")";
  }
  const auto& [id, received, client, raw, failed] = line.members;
  if (id.kind == Kind::tooLarge || (id.kind == Kind::integer && id.number > kMaxReportId))
    return "\"id\" is above " + std::to_string(kMaxReportId) + ", the largest a store can take and go on numbering";
  if (id.kind != Kind::integer || id.number <= 0) return std::string("\"id\" is not a positive whole number");
  const auto receivedMs = received.kind == Kind::string ? parseIsoTime(received.text) : std::nullopt;
  if (!receivedMs) return std::string("\"received_at\" is not a time like 2026-03-01T08:00:00.000Z");
  if (client.kind != Kind::string) return std::string("\"client_ip\" is missing or not a string");
  if (raw.kind != Kind::string) return std::string("\"raw_body\" is missing or not a string");
  auto row = pipeline.read(raw.text);
  if (const auto* error = std::get_if<BodyError>(&row)) return "the raw body is not a valid report: " + error->message;
  ReportFields& fields = std::get<ReportFields>(row);
  // The columns must say what the raw body says; a line edited in one place
  // only is refused rather than stored half changed.
  for (std::size_t i = 0; i < kReportKeys.size(); ++i)
    if (line.values[i].kind != Kind::string || line.values[i].text != fields.values[i])
      return "\"" + std::string(kReportKeys[i]) + "\" differs from the raw body";
  if (failed.kind != Kind::other || (failed.text != "true" && failed.text != "false") ||
      failed.flag != fields.probe.failed)
    return std::string("\"probe_failed\" differs from the raw body");
  ImportedReport out;
  out.id = id.number;
  out.report.receivedAtMs = *receivedMs;
  out.report.clientAddress = std::move(line.members[2].text);
  out.report.rawBody = std::move(line.members[3].text);
  out.report.fields = std::move(fields);
  // This collector's prefix lists, not the exporter's.
  out.report.derived = pipeline.derive(out.report.fields);
  return out;
}

namespace {

// Thrown into the store's transaction when the reading side gives up.
struct ReadingStopped {};

}  // namespace

ImportSummary importLines(Store& store, const ReportPipeline& pipeline, std::istream& in, std::ostream& errors,
                          const std::string& name, std::size_t blockLines,
                          const std::function<void(const ImportSummary&)>& progress) {
  // Checking a line (the line, then its raw body) and working out its
  // derived columns costs more than storing it, so lines are checked on
  // every core at once, a part of a block at a time, while a writing thread
  // stores the parts before: a block is one transaction, and its rows go in
  // part by part while the next part is checked, the rollups' upserts and
  // the commit once at its end. Refusals are named in line order.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  blockLines = std::max<std::size_t>(blockLines, 1);
  const std::size_t partLines = std::max<std::size_t>(blockLines / 8, 1);
  constexpr std::size_t kPartBytes = kImportBlockBytes / 8;
  // Checked parts waiting for the writer: up to a block, so that a store
  // that gathers a block before writing it (PostgreSQL) has the next one
  // checked meanwhile, as the SQLite writer has its next part.
  constexpr std::size_t kPartsAhead = 8;

  ImportSummary summary;  // lines and refused counted here, the rest by the writer
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<ImportPart>> parts;  // nothing: the block ends
  bool noMore = false, stopped = false, writerDone = false;
  std::size_t written = 0, skipped = 0;
  auto writing = std::async(std::launch::async, [&] {
    struct Done {
      std::mutex& m;
      std::condition_variable& c;
      bool& done;
      ~Done() {
        std::lock_guard lock(m);
        done = true;
        c.notify_all();
      }
    } done{mutex, changed, writerDone};
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !parts.empty() || noMore || stopped; });
        if (stopped) return;
        if (parts.empty()) break;
      }
      std::size_t reports = 0;
      std::size_t stored = 0;
      try {
        stored = store.importParts([&](ImportPart& out) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !parts.empty() || stopped; });
          if (stopped) throw ReadingStopped{};
          auto part = std::move(parts.front());
          parts.pop_front();
          changed.notify_all();
          if (!part) return false;
          reports += part->reports.size();
          out = std::move(*part);
          return true;
        });
      } catch (const ReadingStopped&) {
        return;
      }
      std::lock_guard lock(mutex);
      written += stored;
      skipped += reports - stored;
    }
    // The last blocks may still be on their way to the disk.
    store.finishImport();
  });
  // Hands the writer a part, or the end of a block: false once it has
  // stopped (its error comes with writing.get()).
  const auto handOver = [&](std::optional<ImportPart> part) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return parts.size() < kPartsAhead || writerDone; });
    if (writerDone) return false;
    parts.push_back(std::move(part));
    changed.notify_all();
    return true;
  };
  const auto sofar = [&] {
    ImportSummary out = summary;
    std::lock_guard lock(mutex);
    out.written = written;
    out.skipped = skipped;
    return out;
  };

  try {
    Lines reader(in, maxImportLineBytes(pipeline.maxBodyBytes()));
    std::vector<std::string> lines;
    std::vector<std::size_t> numbers;
    std::vector<std::variant<ImportedReport, std::string>> checked;
    std::vector<std::pair<std::size_t, std::string>> early;  // refused as read: (index in part, reason)
    std::size_t blockLinesRead = 0, blockBytes = 0;
    bool blockOpen = false;  // a part of the block has gone to the writer
    bool writerGone = false;
    // The first part is an eighth of the rest, and each one after it twice
    // the last until they are whole, so that the writer begins sooner and
    // then has the next part in hand as it ends each one.
    std::size_t shrink = 8;
    for (bool more = true; more && !writerGone;) {
      lines.clear();
      numbers.clear();
      early.clear();
      std::size_t bytes = 0;
      std::string text;
      const std::size_t lineLimit = std::max<std::size_t>(partLines / shrink, 1), byteLimit = kPartBytes / shrink;
      while (lines.size() < lineLimit && bytes < byteLimit) {
        const auto got = reader.next(text);
        if (got == Lines::Got::end) {
          more = false;
          break;
        }
        ++summary.lines;
        if (got == Lines::Got::tooLong) {
          early.emplace_back(lines.size(), "the line is longer than " +
                                               std::to_string(maxImportLineBytes(pipeline.maxBodyBytes())) +
                                               " bytes, more than a report within the body limit of " +
                                               std::to_string(pipeline.maxBodyBytes()) + " bytes can take");
          lines.emplace_back();
          numbers.push_back(summary.lines);
          continue;
        }
        if (text.empty()) continue;
        bytes += text.size();
        lines.push_back(std::move(text));
        numbers.push_back(summary.lines);
      }
      blockLinesRead += lines.size();
      blockBytes += bytes;
      shrink = std::max<std::size_t>(shrink / 2, 1);

      checked.assign(lines.size(), std::string());
      // Each slice's rollup tallies are summed where it is checked, so the
      // writer only runs statements.
      std::vector<std::future<RollupDelta>> slices;
      const std::size_t slice = std::max<std::size_t>((lines.size() + workers - 1) / workers, 1);
      for (std::size_t from = 0; from < lines.size(); from += slice) {
        slices.push_back(std::async(std::launch::async, [&, from] {
          RollupDelta tallies;
          for (std::size_t i = from; i < std::min(lines.size(), from + slice); ++i) {
            if (lines[i].empty()) continue;
            checked[i] = parseImportLine(lines[i], pipeline);
            if (auto* r = std::get_if<ImportedReport>(&checked[i])) {
              store.prepare(r->report);
              tallies.add(rollupSourceOf(r->report), +1);
            }
          }
          return tallies;
        }));
      }
      std::vector<RollupDelta> sums;
      for (auto& s : slices) sums.push_back(s.get());
      ImportPart part;
      part.tallies = RollupDelta::sum(std::move(sums));
      for (auto& [at, reason] : early) checked[at] = std::move(reason);

      part.reports.reserve(lines.size());
      for (std::size_t i = 0; i < checked.size(); ++i) {
        if (auto* reason = std::get_if<std::string>(&checked[i])) {
          errors << name << ":" << numbers[i] << ": " << *reason << "\n";
          ++summary.refused;
        } else {
          part.reports.push_back(std::move(std::get<ImportedReport>(checked[i])));
        }
      }
      if (!part.reports.empty()) {
        writerGone = !handOver(std::move(part));
        blockOpen = true;
      }
      if (blockOpen && !writerGone && (!more || blockLinesRead >= blockLines || blockBytes >= kImportBlockBytes)) {
        writerGone = !handOver(std::nullopt);
        blockOpen = false;
        blockLinesRead = blockBytes = 0;
      }
      if (progress) progress(sofar());
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex);
      stopped = true;
      changed.notify_all();
    }
    writing.wait();
    throw;
  }
  {
    std::lock_guard lock(mutex);
    noMore = true;
    changed.notify_all();
  }
  writing.get();  // rethrows the store's error
  summary = sofar();
  if (progress) progress(summary);
  return summary;
}

}  // namespace collector

#include "dashboard/import.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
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

ImportSummary importLines(Store& store, const ReportPipeline& pipeline, std::istream& in, std::ostream& errors,
                          const std::string& name, std::size_t blockLines,
                          const std::function<void(const ImportSummary&)>& progress) {
  // Checking a line (the line, then its raw body) and working out its
  // derived columns costs more than storing it, so a block's lines are
  // checked on every core at once while the block before is being written;
  // refusals are still named in line order.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  ImportSummary summary;
  std::future<std::size_t> writing;
  std::size_t pendingCount = 0;  // reports in the block being written
  const auto finishWrite = [&] {
    if (!writing.valid()) return;
    const std::size_t written = writing.get();  // rethrows the store's error
    summary.written += written;
    summary.skipped += pendingCount - written;
  };

  Lines reader(in, maxImportLineBytes(pipeline.maxBodyBytes()));
  std::vector<std::string> lines;
  std::vector<std::size_t> numbers;
  std::vector<std::variant<ImportedReport, std::string>> checked;
  std::vector<std::pair<std::size_t, std::string>> early;  // refused as read: (index in block, reason)
  for (bool more = true; more;) {
    lines.clear();
    numbers.clear();
    early.clear();
    std::size_t bytes = 0;
    std::string text;
    while (lines.size() < std::max<std::size_t>(blockLines, 1) && bytes < kImportBlockBytes) {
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
    if (lines.empty()) continue;

    checked.assign(lines.size(), std::string());
    // Each slice's rollup tallies are summed where it is checked, so the
    // writer only runs statements.
    std::vector<std::future<RollupDelta>> parts;
    const std::size_t slice = (lines.size() + workers - 1) / workers;
    for (std::size_t from = 0; from < lines.size(); from += slice) {
      parts.push_back(std::async(std::launch::async, [&, from] {
        RollupDelta tallies;
        for (std::size_t i = from; i < std::min(lines.size(), from + slice); ++i) {
          if (lines[i].empty()) continue;
          checked[i] = parseImportLine(lines[i], pipeline);
          if (const auto* r = std::get_if<ImportedReport>(&checked[i])) tallies.add(rollupSourceOf(r->report), +1);
        }
        return tallies;
      }));
    }
    std::vector<RollupDelta> sums;
    for (auto& part : parts) sums.push_back(part.get());
    RollupDelta tallies = RollupDelta::sum(std::move(sums));
    for (auto& [at, reason] : early) checked[at] = std::move(reason);

    std::vector<ImportedReport> block;
    block.reserve(lines.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (auto* reason = std::get_if<std::string>(&checked[i])) {
        errors << name << ":" << numbers[i] << ": " << *reason << "\n";
        ++summary.refused;
      } else {
        block.push_back(std::move(std::get<ImportedReport>(checked[i])));
      }
    }
    finishWrite();
    if (progress) progress(summary);
    pendingCount = block.size();
    if (!block.empty())
      writing = std::async(std::launch::async, [&store, block = std::move(block), tallies = std::move(tallies)]() mutable {
        return store.importReports(block, std::move(tallies));
      });
  }
  finishWrite();
  if (progress) progress(summary);
  return summary;
}

}  // namespace collector

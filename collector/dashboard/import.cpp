#include "dashboard/import.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "dashboard/export.h"

namespace collector {
namespace {

using json = nlohmann::json;

const json* member(const json& line, const char* name, json::value_t type) {
  const auto it = line.find(name);
  if (it == line.end()) return nullptr;
  if (type == json::value_t::number_integer)
    return it->is_number_integer() ? &*it : nullptr;
  return it->type() == type ? &*it : nullptr;
}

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

std::variant<ImportedReport, std::string> parseImportLine(std::string_view text) {
  json line;
  try {
    line = json::parse(text);
  } catch (const json::exception& e) {
    return std::string("not JSON (") + e.what() + ")";
  }
  if (!line.is_object()) return std::string("not a JSON object");
  const json* id = member(line, "id", json::value_t::number_integer);
  if (!id || id->get<std::int64_t>() <= 0) return std::string("\"id\" is not a positive whole number");
  const json* received = member(line, "received_at", json::value_t::string);
  const auto receivedMs = received ? parseIsoTime(received->get_ref<const std::string&>()) : std::nullopt;
  if (!receivedMs) return std::string("\"received_at\" is not a time like 2026-03-01T08:00:00.000Z");
  const json* client = member(line, "client_ip", json::value_t::string);
  if (!client) return std::string("\"client_ip\" is missing or not a string");
  const json* raw = member(line, "raw_body", json::value_t::string);
  if (!raw) return std::string("\"raw_body\" is missing or not a string");
  const std::string& body = raw->get_ref<const std::string&>();
  auto parsed = parseReportBody(body);
  if (const auto* error = std::get_if<BodyError>(&parsed)) return "the raw body is not a valid report: " + error->message;
  ReportFields& fields = std::get<ReportFields>(parsed);
  // The columns must say what the raw body says; a line edited in one place
  // only is refused rather than stored half changed.
  for (std::size_t i = 0; i < kReportKeys.size(); ++i) {
    const auto it = line.find(std::string(kReportKeys[i]));
    if (it == line.end() || !it->is_string() || it->get_ref<const std::string&>() != fields.values[i])
      return "\"" + std::string(kReportKeys[i]) + "\" differs from the raw body";
  }
  const auto failed = line.find("probe_failed");
  if (failed == line.end() || !failed->is_boolean() || failed->get<bool>() != fields.probe.failed)
    return std::string("\"probe_failed\" differs from the raw body");
  ImportedReport out;
  out.id = id->get<std::int64_t>();
  out.report.receivedAtMs = *receivedMs;
  out.report.clientAddress = client->get_ref<const std::string&>();
  out.report.rawBody = body;
  out.report.fields = std::move(fields);
  return out;
}

ImportSummary importLines(Store& store, std::istream& in, std::ostream& errors, const std::string& name,
                          std::size_t blockLines) {
  // Checking a line (two JSON decodes: the line, then its raw body) and
  // working out its derived columns costs more than storing it, so a
  // block's lines are checked on every core at once while the block before
  // is being written; refusals are still named in line order.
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

  std::vector<std::string> lines;
  std::vector<std::size_t> numbers;
  std::vector<std::variant<ImportedReport, std::string>> checked;
  std::size_t number = 0;
  for (bool more = true; more;) {
    lines.clear();
    numbers.clear();
    std::string text;
    while (lines.size() < std::max<std::size_t>(blockLines, 1) && (more = static_cast<bool>(std::getline(in, text)))) {
      ++number;
      if (text.empty()) continue;
      lines.push_back(std::move(text));
      numbers.push_back(number);
    }
    if (lines.empty()) break;

    checked.assign(lines.size(), std::string());
    std::vector<std::future<void>> parts;
    const std::size_t slice = (lines.size() + workers - 1) / workers;
    for (std::size_t from = 0; from < lines.size(); from += slice) {
      parts.push_back(std::async(std::launch::async, [&, from] {
        for (std::size_t i = from; i < std::min(lines.size(), from + slice); ++i) {
          checked[i] = parseImportLine(lines[i]);
          if (auto* r = std::get_if<ImportedReport>(&checked[i])) store.derive(r->report);
        }
      }));
    }
    for (auto& part : parts) part.get();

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
    pendingCount = block.size();
    if (!block.empty())
      writing = std::async(std::launch::async, [&store, block = std::move(block)]() mutable {
        return store.importReports(std::move(block), Store::Derived::byCaller);
      });
  }
  finishWrite();
  return summary;
}

}  // namespace collector

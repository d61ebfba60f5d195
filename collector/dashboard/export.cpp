#include "dashboard/export.h"

#include <nlohmann/json.hpp>

#include "address.h"
#include "dashboard/redact.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

namespace collector {

std::string isoTime(std::int64_t unixMs) {
  const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unixMs % 1000));
  return text;
}

std::string csvField(const std::string& value) {
  std::string text = value;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) text.insert(0, "'");
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csvHeader() {
  std::string line = "\xEF\xBB\xBFid,received_at,client_ip";
  for (const auto key : kReportKeys) line += "," + std::string(key);
  return line + ",probe_failed,public_carrier,probe_server,probe_outcome,egress_match\r\n";
}

std::string csvLine(const ReportRecord& record) {
  std::string line = std::to_string(record.id) + "," + isoTime(record.receivedAtMs) + "," + csvField(record.clientAddress);
  for (const auto& value : record.values) line += "," + csvField(value);
  line += record.probeFailed ? ",1" : ",0";
  for (const auto* derived : {&record.publicCarrier, &record.probeServer, &record.probeOutcome, &record.egressMatch})
    line += "," + csvField(*derived);
  return line + "\r\n";
}

std::string jsonLine(const ReportRecord& record, const std::string* rawBody) {
  nlohmann::ordered_json line = {{"id", record.id},
                                 {"received_at", isoTime(record.receivedAtMs)},
                                 {"client_ip", record.clientAddress}};
  for (std::size_t i = 0; i < kReportKeys.size(); ++i) line[std::string(kReportKeys[i])] = record.values[i];
  line["probe_failed"] = record.probeFailed;
  line["public_carrier"] = record.publicCarrier;
  line["probe_server"] = record.probeServer;
  line["probe_outcome"] = record.probeOutcome;
  line["egress_match"] = record.egressMatch;
  auto answers = nlohmann::ordered_json::array();
  for (const auto& a : record.answers) answers.push_back({{"address", a.address}, {"carrier", a.carrier}});
  line["answers"] = std::move(answers);
  if (rawBody) line["raw_body"] = *rawBody;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string redactedAddress(std::string_view text) {
  const auto ip = netcheck::parseIp(text);
  if (!ip) return {};
  if (const auto v4 = netcheck::ipv4Form(*ip))
    return netcheck::formatIp(netcheck::IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], 0)) + "/24";
  auto bytes = ip->bytes;
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return netcheck::formatIp(netcheck::IpAddress::v6(bytes)) + "/48";
}

void redact(ReportRecord& record) {
  static_assert(kReportKeys[1] == "local_ip" && kReportKeys[2] == "public_ip");
  record.clientAddress = redactedAddress(record.clientAddress);
  record.values[1] = redactedAddress(record.values[1]);
  record.values[2] = redactedAddress(record.values[2]);
  // Every other text may hold addresses and MACs anywhere (adapters, routes, failure texts).
  for (std::size_t i = 0; i < record.values.size(); ++i)
    if (i != 1 && i != 2) record.values[i] = redactText(record.values[i]);
  for (auto& answer : record.answers) answer.address = redactText(answer.address);
  record.probeServer = redactText(record.probeServer);
}

namespace {

// The raw bodies of one page of the list, by id: one statement whatever the
// page size (the ids travel as one array value).
std::map<std::int64_t, std::string> rawBodies(Store& store, const std::vector<ReportRecord>& page) {
  std::map<std::int64_t, std::string> out;
  if (page.empty()) return out;
  const bool lite = store.dialect() == Dialect::sqlite;
  std::string ids = lite ? "[" : "{";
  for (const auto& r : page) ids += (ids.size() > 1 ? "," : "") + std::to_string(r.id);
  ids += lite ? "]" : "}";
  store.query(lite ? "SELECT id, raw_body FROM reports WHERE id IN (SELECT value FROM json_each(?))"
                   : "SELECT id, convert_from(raw_body, 'UTF8') FROM reports WHERE id = ANY($1::bigint[])",
              {ids}, [&](const SqlRow& row) { out.emplace(std::stoll(row[0]), row[1]); });
  return out;
}

}  // namespace

std::function<std::optional<std::string>()> exportProducer(Store& store, ReportFilter filter, ExportFormat format,
                                                           std::int64_t pageSize, bool redacted) {
  struct State {
    std::int64_t afterId = 0;
    bool started = false;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  return [&store, filter = std::move(filter), format, pageSize, redacted, state]() -> std::optional<std::string> {
    if (state->done) return std::nullopt;
    std::string text;
    if (!state->started && format == ExportFormat::csv) text = csvHeader();
    state->started = true;
    auto page = reportsForExport(store, filter, state->afterId, pageSize);
    const auto bodies = format == ExportFormat::jsonLines && !redacted ? rawBodies(store, page)
                                                                        : std::map<std::int64_t, std::string>();
    for (auto& record : page) {
      if (redacted) redact(record);
      const auto body = bodies.find(record.id);
      text += format == ExportFormat::csv ? csvLine(record)
                                          : jsonLine(record, body == bodies.end() ? nullptr : &body->second);
    }
    if (static_cast<std::int64_t>(page.size()) < pageSize) state->done = true;
    if (!page.empty()) state->afterId = page.back().id;
    if (text.empty()) return std::nullopt;
    return text;
  };
}

}  // namespace collector

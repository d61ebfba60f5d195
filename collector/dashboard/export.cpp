#include "dashboard/export.h"

#include <nlohmann/json.hpp>

#include "address.h"
#include "dashboard/redact.h"

#include <algorithm>
#include <memory>

namespace collector {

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
  return reportJson(record, TimeForm::iso, rawBody).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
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
  record.rawBody.clear();  // it holds the addresses uncut
}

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
    for (auto& record : page) {
      if (redacted) redact(record);
      text += format == ExportFormat::csv ? csvLine(record) : jsonLine(record, redacted ? nullptr : &record.rawBody);
    }
    if (static_cast<std::int64_t>(page.size()) < pageSize) state->done = true;
    if (!page.empty()) state->afterId = page.back().id;
    if (text.empty()) return std::nullopt;
    return text;
  };
}

}  // namespace collector

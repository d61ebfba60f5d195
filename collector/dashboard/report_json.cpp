#include "dashboard/report_json.h"

#include <ctime>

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

nlohmann::ordered_json reportJson(const ReportRecord& record, TimeForm time, const std::string* rawBody) {
  nlohmann::ordered_json out = {{"id", record.id}};
  if (time == TimeForm::iso) out["received_at"] = isoTime(record.receivedAtMs);
  else out["received_at"] = record.receivedAtMs;
  out["client_ip"] = record.clientAddress;
  for (std::size_t i = 0; i < kReportKeys.size(); ++i) out[std::string(kReportKeys[i])] = record.values[i];
  out["probe_failed"] = record.probeFailed;
  out["public_carrier"] = record.publicCarrier;
  out["probe_server"] = record.probeServer;
  out["probe_outcome"] = record.probeOutcome;
  out["egress_match"] = record.egressMatch;
  auto answers = nlohmann::ordered_json::array();
  for (const auto& a : record.answers) answers.push_back({{"address", a.address}, {"carrier", a.carrier}});
  out["answers"] = std::move(answers);
  if (rawBody) out["raw_body"] = *rawBody;
  return out;
}

}  // namespace collector

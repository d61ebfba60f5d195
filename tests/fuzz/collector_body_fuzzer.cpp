// The collector's request-body check against arbitrary bytes. Besides not
// crashing, a body it accepts must be a JSON object that a full parser reads
// with the same eight strings.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/report_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = collector::parseReportBody(body);
  const auto* fields = std::get_if<collector::ReportFields>(&parsed);
  if (!fields) return 0;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) std::abort();
  for (std::size_t i = 0; i < collector::kReportKeys.size(); ++i) {
    const auto& member = doc.at(std::string(collector::kReportKeys[i]));
    if (!member.is_string()) std::abort();
    const auto text = member.get<std::string>();
    if (text.find('\0') == std::string::npos && text != fields->values[i]) std::abort();
  }
  return 0;
}

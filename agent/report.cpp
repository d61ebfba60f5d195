#include "report.h"

#include "json_text.h"
#include "report_members.h"

#include <iterator>

namespace netcheck {

std::string toJson(const ClientData& data) {
  // Same order as kReportKeys: the collector reads members by those names.
  const std::string* values[] = {&data.School,         &data.LocalIP, &data.PublicIP,   &data.ConfiguredDNS,
                                 &data.InterfacesInfo, &data.Routes,  &data.OutboundIF, &data.C4Result};
  static_assert(std::size(values) == kReportKeys.size());
  std::string out = "{";
  for (std::size_t i = 0; i < kReportKeys.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kReportKeys[i];
    out += "\":";
    appendJsonString(out, *values[i]);
  }
  out += '}';
  return out;
}

}  // namespace netcheck

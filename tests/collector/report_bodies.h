#pragma once
// Report bodies for the tests of what ingest accepts.
#include <string>

#include "report_members.h"

namespace collector::test {

// A body with every member an empty text, but `key`, which holds the JSON
// text `json` as written.
inline std::string withMember(const std::string& key, const std::string& json) {
  std::string body = "{";
  for (auto k : netcheck::kReportKeys) {
    if (body.size() > 1) body += ',';
    body += "\"" + std::string(k) + "\":" + (k == key ? json : "\"\"");
  }
  return body + "}";
}

}  // namespace collector::test

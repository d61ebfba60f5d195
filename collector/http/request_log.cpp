#include "http/request_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "json_text.h"

namespace collector {

void logRequest(const Request& request, unsigned status, std::chrono::steady_clock::time_point started,
                std::int64_t reportId) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::string line;
  line.reserve(192);
  line += "{\"time_ms\":" + std::to_string(unixMillisNow()) + ",\"method\":";
  // Whatever a client sends, the escapes keep a log line one line of JSON.
  netcheck::appendJsonBytes(line, request.method);
  line += ",\"path\":";
  netcheck::appendJsonBytes(line, request.path());
  line += ",\"status\":" + std::to_string(status);
  char duration[32];
  std::snprintf(duration, sizeof duration, ",\"duration_ms\":%.3f", static_cast<double>(micros) / 1000.0);
  line += duration;
  line += ",\"client\":";
  netcheck::appendJsonBytes(line, request.clientAddress);
  if (reportId) line += ",\"report_id\":" + std::to_string(reportId);
  line += "}\n";
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace collector

#include "alerts/metrics.h"

#include <cstdio>

namespace collector {

AlertCounters& alertCounters() {
  static AlertCounters c;
  return c;
}

std::string alertMetricsText() {
  const AlertCounters& c = alertCounters();
  std::string out;
  out += "# HELP netcheck_alert_checks_total Change checks run by this collector as the lease holder.\n"
         "# TYPE netcheck_alert_checks_total counter\n"
         "netcheck_alert_checks_total " + std::to_string(c.checks) + "\n";
  out += "# HELP netcheck_alert_check_errors_total Change checks that failed on the store.\n"
         "# TYPE netcheck_alert_check_errors_total counter\n"
         "netcheck_alert_check_errors_total " + std::to_string(c.checkErrors) + "\n";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", double(c.lastCheckMicros) / 1e6);
  out += "# HELP netcheck_alert_last_check_seconds How long the last change check took.\n"
         "# TYPE netcheck_alert_last_check_seconds gauge\n"
         "netcheck_alert_last_check_seconds " + std::string(seconds) + "\n";
  out += "# HELP netcheck_alert_changes_total Changes raised and recovered.\n"
         "# TYPE netcheck_alert_changes_total counter\n"
         "netcheck_alert_changes_total{event=\"raised\"} " + std::to_string(c.raised) + "\n"
         "netcheck_alert_changes_total{event=\"recovered\"} " + std::to_string(c.recovered) + "\n";
  out += "# HELP netcheck_alert_deliveries_total Webhook attempts: sent, failed and tried again, failed for good.\n"
         "# TYPE netcheck_alert_deliveries_total counter\n"
         "netcheck_alert_deliveries_total{result=\"sent\"} " + std::to_string(c.sent) + "\n"
         "netcheck_alert_deliveries_total{result=\"retry\"} " + std::to_string(c.retried) + "\n"
         "netcheck_alert_deliveries_total{result=\"failed\"} " + std::to_string(c.failed) + "\n";
  return out;
}

}  // namespace collector

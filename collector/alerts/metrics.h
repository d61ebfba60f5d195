#pragma once
// The alert monitor's counters, for /metrics: kept apart from the monitor so
// the dashboard's routes render them without linking the webhook client.
#include <atomic>
#include <cstdint>
#include <string>

namespace collector {

struct AlertCounters {
  std::atomic<std::uint64_t> checks{0};
  std::atomic<std::uint64_t> checkErrors{0};
  std::atomic<std::uint64_t> raised{0};
  std::atomic<std::uint64_t> recovered{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> retried{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> lastCheckMicros{0};
};

AlertCounters& alertCounters();

// The counters in the Prometheus text format.
std::string alertMetricsText();

}  // namespace collector

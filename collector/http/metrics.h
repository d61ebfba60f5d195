#pragma once
// Counters for /metrics in the Prometheus text format: reports accepted and
// refused by reason, request latency, store commit latency, open connections.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace collector {

class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1,     2.5};
  void observe(double seconds);
  // The _bucket, _sum and _count lines of one series.
  std::string render(std::string_view name, std::string_view labels) const;

 private:
  std::array<std::uint64_t, kBounds.size()> counts_{};  // per bucket, not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

class Metrics {
 public:
  // One answered request: its path (without the query), status and time.
  void observeRequest(std::string_view path, unsigned status, double seconds);
  // A report body that broke off before it was whole.
  void observeIncompleteReport();
  void observeCommit(double seconds, bool committed);
  std::string render(std::size_t openConnections) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t accepted_ = 0;
  std::map<std::string, std::uint64_t> refused_;  // reason -> count
  std::map<std::string, Histogram> requests_;     // handler -> latency
  Histogram commits_;
  std::map<std::string, std::uint64_t> commitResults_;
};

// The handler label of a path: "submit", "ip", "dashboard", "export", ...
std::string_view handlerOf(std::string_view path);
// Why a report was refused, by the status it was answered with.
std::string_view refusalReason(unsigned status);

}  // namespace collector

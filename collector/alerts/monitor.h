#pragma once
// The alert monitor: every check interval it measures the changes
// (detector.h), raises each once and recovers it once, and sends a message
// per change and webhook, retrying with backoff. Raised changes, deliveries
// and a lease live in the store, so of several collectors on one database
// only the lease holder checks and sends, and a restart resumes where the
// last run stopped without sending anything twice. It runs on a thread of
// its own: nothing here can hold up ingest or the dashboard.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/detector.h"
#include "alerts/messages.h"
#include "store/store.h"

namespace collector {

struct MonitorSettings {
  AlertSettings detection;
  std::vector<WebhookTarget> webhooks;
  // Where the messages' links point: the dashboard's base address.
  std::string dashboardUrl;
  std::chrono::milliseconds attemptLimit{10000};
  int maxAttempts = 5;
  std::chrono::milliseconds firstBackoff{5000};  // doubled after each failed attempt
};

class AlertMonitor {
 public:
  using Log = std::function<void(const std::string& line)>;
  // instance names this collector in the lease; empty: a random name.
  AlertMonitor(Store& store, MonitorSettings settings, Log log, std::string instance = {});
  ~AlertMonitor();
  AlertMonitor(const AlertMonitor&) = delete;
  AlertMonitor& operator=(const AlertMonitor&) = delete;

  struct CheckOutcome {
    bool leader = false;  // this instance held the lease and checked
    int raised = 0;
    int recovered = 0;
  };
  // One check at nowMs: measure, raise, recover, queue the messages.
  // Throws std::runtime_error when the store fails.
  CheckOutcome check(std::int64_t nowMs);
  // One attempt at every delivery due at nowMs; how many were sent.
  int deliverDue(std::int64_t nowMs);

  // Checks every checkSeconds and sends what is due on a thread of its own
  // until stop() (or destruction).
  void start();
  void stop();

 private:
  Store& store_;
  MonitorSettings settings_;
  Log log_;
  std::string instance_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;

  bool holdLease(std::int64_t nowMs);
  void queue(std::int64_t nowMs);
  std::string sql(const std::string& text) const;
  void run();
};

}  // namespace collector

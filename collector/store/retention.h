#pragma once
// Deletes reports older than the retention period in the background: small
// batches, each its own short transaction on the store's writer between two
// ingest batches, so reports arriving meanwhile wait for one batch at most.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace collector {

struct RetentionSettings {
  int days = 0;
  std::size_t batch = 500;
  std::chrono::milliseconds pause{20};    // between two batches of one sweep
  std::chrono::milliseconds every{60000};  // between sweeps
};

class Retention {
 public:
  using Clock = std::function<std::int64_t()>;  // now, Unix ms
  using Log = std::function<void(const std::string&)>;

  Retention(Store& store, RetentionSettings settings, Clock now, Log log);
  ~Retention();  // stops after the batch under way
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Deletes everything older than the period now, batch by batch; the count.
  std::size_t sweep();

 private:
  Store& store_;
  const RetentionSettings settings_;
  Clock now_;
  Log log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;

  bool waitFor(std::chrono::milliseconds pause);  // false once stopping
};

}  // namespace collector

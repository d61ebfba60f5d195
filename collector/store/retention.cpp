#include "store/retention.h"

#include <pthread.h>

#include <stdexcept>

namespace collector {

Retention::Retention(Store& store, RetentionSettings settings, Clock now, Log log)
    : store_(store), settings_(settings), now_(std::move(now)), log_(std::move(log)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "retention");
    do {
      try {
        const std::size_t deleted = sweep();
        if (deleted > 0)
          log_("retention: deleted " + std::to_string(deleted) + " reports older than " +
               std::to_string(settings_.days) + " days");
      } catch (const std::exception& e) {
        // The next sweep tries again; ingest goes on meanwhile.
        log_(std::string("retention: ") + e.what());
      }
    } while (waitFor(settings_.every));
  });
}

Retention::~Retention() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Retention::waitFor(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

std::size_t Retention::sweep() {
  const std::int64_t cutoff = now_() - std::int64_t{settings_.days} * 86'400'000;
  std::size_t total = 0;
  for (;;) {
    const std::size_t deleted = store_.deleteReportsBefore(cutoff, settings_.batch);
    total += deleted;
    if (deleted < settings_.batch || !waitFor(settings_.pause)) return total;
  }
}

}  // namespace collector

#include "http/rate_limit.h"

#include <algorithm>

#include "http/client_address.h"

namespace collector {

RateLimiter::RateLimiter(double ratePerSecond, double burst, unsigned v6Prefix, std::size_t maxTracked)
    : rate_(ratePerSecond), burst_(std::max(burst, 1.0)), v6Prefix_(v6Prefix), maxTracked_(maxTracked) {}

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
  if (rate_ <= 0) return true;
  auto group = clientGroup(address, v6Prefix_);
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(group);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxTracked_) forgetFullBuckets(now);
    it = buckets_.emplace(std::move(group), Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(burst_, b.tokens + std::max(elapsed, 0.0) * rate_);
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// A bucket that has refilled completely holds nothing worth remembering; when
// even that frees nothing (a flood of distinct addresses) we start afresh
// rather than grow without bound.
void RateLimiter::forgetFullBuckets(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    const double elapsed = std::chrono::duration<double>(now - entry.second.last).count();
    return entry.second.tokens + elapsed * rate_ >= burst_;
  });
  if (buckets_.size() >= maxTracked_) buckets_.clear();
}

}  // namespace collector

#pragma once
// A token bucket per client group (an IPv4 address, or an IPv6 prefix: see
// clientGroup): a campus behind one NAT address sends many honest reports,
// so the burst is generous, but one machine looping on the API, or one home
// network cycling through its /64, cannot crowd out the rest.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace collector {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // ratePerSecond <= 0 turns the limit off.
  RateLimiter(double ratePerSecond, double burst, unsigned v6Prefix = 64, std::size_t maxTracked = 100000);

  // Takes one token for this address's group; false when its bucket is empty.
  bool allow(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double rate_;
  double burst_;
  unsigned v6Prefix_;
  std::size_t maxTracked_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;

  void forgetFullBuckets(Clock::time_point now);
};

}  // namespace collector

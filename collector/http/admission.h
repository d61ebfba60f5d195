#pragma once
// Who may connect and who gives way: connections per client address, what
// each connection is doing, which one is closed to make room, and the budget
// for request bodies held in memory. No networking here, so the rules are
// tested on their own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace collector {

// What a connection is doing, from least done to most. Everything before
// `answering` may be closed to make room; a request being answered never is.
enum class Phase {
  preHandshake,  // TLS: connected, nothing received yet
  handshake,     // TLS: the handshake has begun
  header,        // reading a request header (or waiting for the first one)
  body,          // reading a request body
  idle,          // kept alive after an answer, waiting for the next request
  answering,     // the request is being handled or its answer written
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // maxPerAddress 0: no limit per address.
  Admission(std::size_t maxConnections, std::size_t maxPerAddress);

  struct Decision {
    std::optional<Id> id;       // admitted under this id; nothing: close the newcomer
    std::optional<Id> victim;   // a connection that must close to make room
  };

  // A new connection from `address`. At the address's limit the address's own
  // least-done connection gives way; at the global cap, anyone's. When
  // every candidate is being answered, the newcomer is refused. countAddress
  // false exempts it from the limit per address (a trusted proxy speaks for
  // many clients).
  Decision admit(const std::string& address, bool countAddress, Phase phase, Clock::time_point now);

  // Moves a connection to a new phase. False when it was chosen to give way:
  // it must close instead of going on.
  bool enter(Id id, Phase phase, Clock::time_point now);

  void remove(Id id);

  // Connections open and not chosen to give way.
  std::size_t open() const;
  // Every connection still held, those closing to make room included.
  std::size_t held() const;
  // Past the high-water mark (three quarters of the cap): waiting phases get
  // shorter time limits.
  bool underPressure() const;

 private:
  struct Connection {
    std::string address;
    bool counted;  // toward its address's limit
    Phase phase;
    Clock::time_point since;  // when it entered the phase
    bool leaving = false;
  };

  template <class Ids>
  std::optional<Id> leastDone(const Ids& ids) const;
  void markLeaving(Id id);

  const std::size_t maxConnections_;
  const std::size_t maxPerAddress_;
  mutable std::mutex mutex_;
  Id next_ = 1;
  std::size_t open_ = 0;
  std::unordered_map<Id, Connection> connections_;
  std::unordered_map<std::string, std::unordered_set<Id>> byAddress_;  // counted, not leaving
  std::atomic<bool> pressure_{false};
};

// Bytes of request bodies held at once, across all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // False (and nothing taken) when the bytes would pass the budget.
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// One request body's share of the budget, given back on release() or when
// the hold goes away with its connection.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() { release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Holds `bytes` in all (never less than now); false when the budget has
  // no room for the growth, and the hold stays as it was.
  bool growTo(std::size_t bytes);
  void release();
  std::size_t held() const { return held_; }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace collector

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
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace collector {

// What a connection is doing, from least done to most. Everything before
// `sending` may be closed to make room; a connection sending an answer only
// once its reader has taken nothing for the stall limit (a reader that never
// reads must not hold a place for ever); a request being handled never is.
enum class Phase {
  preHandshake,  // TLS: connected, nothing received yet
  handshake,     // TLS: the handshake has begun
  header,        // reading a request header (or waiting for the first one)
  body,          // reading a request body
  idle,          // kept alive after an answer, waiting for the next request
  sending,       // its answer is being written
  answering,     // the request is being handled
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // maxPerAddress 0: no limit per address. An answer whose reader took
  // nothing for stallLimit (half of it under pressure, at least a second)
  // may be closed to make room. memoryBudget: bytes that the connections may
  // hold in all (see charge), 0 for no budget.
  Admission(std::size_t maxConnections, std::size_t maxPerAddress,
            std::chrono::milliseconds stallLimit = std::chrono::seconds(2), std::size_t memoryBudget = 0);

  struct Decision {
    std::optional<Id> id;        // admitted under this id; nothing: close the newcomer
    std::vector<Id> victims;     // connections that must close to make room
  };

  // A new connection from `address` (a client group: see clientGroup),
  // holding `memory` bytes to begin with. At the address's limit the
  // address's own least-done connection gives way; at the global cap, or
  // with the memory budget spent, the least-done of the address that holds
  // the most connections (so a crowd that comes straight back when closed
  // displaces its own members, never a newcomer's handshake from elsewhere).
  // When no connection may give way,
  // the newcomer is refused. countAddress false exempts it from the limit
  // per address (a trusted proxy speaks for many clients).
  Decision admit(const std::string& address, bool countAddress, Phase phase, Clock::time_point now,
                 std::size_t memory = 0);

  // Moves a connection to a new phase. False when it was chosen to give way:
  // it must close instead of going on.
  bool enter(Id id, Phase phase, Clock::time_point now);

  // A sending connection's reader took more of its answer: its stall clock
  // starts again.
  void progress(Id id, Clock::time_point now);

  // The bytes a connection holds now (buffers, TLS state, the answer being
  // written). Past the budget, the least-done connections are chosen to
  // make room, the caller itself perhaps among them: the ids returned must
  // close.
  std::vector<Id> charge(Id id, std::size_t memory, Clock::time_point now);
  // Bytes held by connections that are not leaving.
  std::size_t memory() const;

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
    bool grouped;  // shares its address's count (a trusted proxy's connections stand alone)
    Phase phase;
    Clock::time_point since;  // when it entered the phase, or a sending one last made progress
    std::size_t memory = 0;
    bool leaving = false;
  };

  // Who gives way first: the most-holding address, then the least done, then
  // the oldest (the id settles ties, so the choice never rests on map order).
  using Key = std::tuple<std::size_t, Phase, Clock::time_point, Id>;
  Key keyOf(Id id, const Connection& c) const;
  template <class Ids>
  std::optional<Id> leastDone(const Ids& ids, Clock::time_point now) const;
  bool mayGiveWay(const Connection& c, Clock::time_point now) const;
  // Chooses least-done connections until `needed` more bytes fit the budget;
  // false (nothing chosen) when they cannot be freed.
  bool freeMemory(std::size_t needed, Clock::time_point now, std::vector<Id>& victims);
  void markLeaving(Id id);

  const std::size_t maxConnections_;
  const std::size_t maxPerAddress_;
  const std::chrono::milliseconds stallLimit_;
  const std::size_t memoryBudget_;
  std::size_t memory_ = 0;
  mutable std::mutex mutex_;
  Id next_ = 1;
  std::size_t open_ = 0;
  std::unordered_map<Id, Connection> connections_;
  std::unordered_map<std::string, std::unordered_set<Id>> byAddress_;  // counted, not leaving
  std::unordered_map<std::string, std::size_t> held_;                 // grouped, not leaving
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

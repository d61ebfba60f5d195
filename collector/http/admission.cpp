#include "http/admission.h"

#include <tuple>
#include <type_traits>

namespace collector {

Admission::Admission(std::size_t maxConnections, std::size_t maxPerAddress)
    : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress) {}

template <class Ids>
std::optional<Admission::Id> Admission::leastDone(const Ids& ids) const {
  std::optional<Id> best;
  std::tuple<Phase, Clock::time_point, Id> bestKey{};
  for (const auto& entry : ids) {
    Id id;
    if constexpr (std::is_same_v<typename Ids::value_type, Id>) id = entry;
    else id = entry.first;
    const auto& c = connections_.at(id);
    if (c.leaving || c.phase == Phase::answering) continue;
    // Least done first, then the oldest in that phase; the id breaks ties
    // so the choice does not depend on the map's order.
    const auto key = std::make_tuple(c.phase, c.since, id);
    if (!best || key < bestKey) {
      best = id;
      bestKey = key;
    }
  }
  return best;
}

void Admission::markLeaving(Id id) {
  auto& c = connections_.at(id);
  c.leaving = true;
  --open_;
  if (c.counted) {
    auto it = byAddress_.find(c.address);
    it->second.erase(id);
    if (it->second.empty()) byAddress_.erase(it);
  }
}

Admission::Decision Admission::admit(const std::string& address, bool countAddress, Phase phase,
                                     Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Decision decision;
  const bool limitAddress = countAddress && maxPerAddress_ > 0;
  if (limitAddress) {
    const auto it = byAddress_.find(address);
    if (it != byAddress_.end() && it->second.size() >= maxPerAddress_) {
      decision.victim = leastDone(it->second);
      if (!decision.victim) return decision;
    }
  }
  if (!decision.victim && open_ >= maxConnections_) {
    decision.victim = leastDone(connections_);
    if (!decision.victim) return decision;
  }
  if (decision.victim) markLeaving(*decision.victim);
  const Id id = next_++;
  connections_.emplace(id, Connection{address, limitAddress, phase, now});
  if (limitAddress) byAddress_[address].insert(id);
  ++open_;
  pressure_ = open_ * 4 > maxConnections_ * 3;
  decision.id = id;
  return decision;
}

bool Admission::enter(Id id, Phase phase, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it == connections_.end() || it->second.leaving) return false;
  it->second.phase = phase;
  it->second.since = now;
  return true;
}

void Admission::remove(Id id) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (!it->second.leaving) markLeaving(id);
  connections_.erase(it);
  pressure_ = open_ * 4 > maxConnections_ * 3;
}

std::size_t Admission::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Admission::held() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool Admission::underPressure() const { return pressure_.load(); }

bool BodyBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

bool BodyHold::growTo(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyHold::release() {
  budget_.give(held_);
  held_ = 0;
}

}  // namespace collector

#include "http/admission.h"

#include <algorithm>
#include <tuple>
#include <type_traits>

namespace collector {

Admission::Admission(std::size_t maxConnections, std::size_t maxPerAddress, std::chrono::milliseconds stallLimit,
                     std::size_t memoryBudget)
    : maxConnections_(maxConnections),
      maxPerAddress_(maxPerAddress),
      stallLimit_(stallLimit),
      memoryBudget_(memoryBudget) {}

bool Admission::mayGiveWay(const Connection& c, Clock::time_point now) const {
  if (c.leaving || c.phase == Phase::answering) return false;
  if (c.phase != Phase::sending) return true;
  // Under pressure the stall limit shrinks as the waiting limits do.
  auto limit = std::chrono::duration_cast<Clock::duration>(stallLimit_);
  if (pressure_) limit = std::max<Clock::duration>(limit / 2, std::min<Clock::duration>(limit, std::chrono::seconds(1)));
  return now - c.since >= limit;
}

template <class Ids>
std::optional<Admission::Id> Admission::leastDone(const Ids& ids, Clock::time_point now) const {
  std::optional<Id> best;
  std::tuple<Phase, Clock::time_point, Id> bestKey{};
  for (const auto& entry : ids) {
    Id id;
    if constexpr (std::is_same_v<typename Ids::value_type, Id>) id = entry;
    else id = entry.first;
    const auto& c = connections_.at(id);
    if (!mayGiveWay(c, now)) continue;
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

bool Admission::freeMemory(std::size_t needed, Clock::time_point now, std::vector<Id>& victims) {
  if (memoryBudget_ == 0 || memory_ + needed <= memoryBudget_) return true;
  std::vector<std::tuple<Phase, Clock::time_point, Id>> candidates;
  for (const auto& [id, c] : connections_)
    if (mayGiveWay(c, now)) candidates.emplace_back(c.phase, c.since, id);
  std::sort(candidates.begin(), candidates.end());
  std::size_t freed = 0;
  std::size_t take = 0;
  while (take < candidates.size() && memory_ - freed + needed > memoryBudget_)
    freed += connections_.at(std::get<2>(candidates[take++])).memory;
  if (memory_ - freed + needed > memoryBudget_) return false;
  for (std::size_t i = 0; i < take; ++i) {
    markLeaving(std::get<2>(candidates[i]));
    victims.push_back(std::get<2>(candidates[i]));
  }
  return true;
}

void Admission::markLeaving(Id id) {
  auto& c = connections_.at(id);
  c.leaving = true;
  --open_;
  memory_ -= c.memory;
  if (c.counted) {
    auto it = byAddress_.find(c.address);
    it->second.erase(id);
    if (it->second.empty()) byAddress_.erase(it);
  }
}

Admission::Decision Admission::admit(const std::string& address, bool countAddress, Phase phase,
                                     Clock::time_point now, std::size_t memory) {
  std::lock_guard lock(mutex_);
  Decision decision;
  std::optional<Id> victim;
  const bool limitAddress = countAddress && maxPerAddress_ > 0;
  if (limitAddress) {
    const auto it = byAddress_.find(address);
    if (it != byAddress_.end() && it->second.size() >= maxPerAddress_) {
      victim = leastDone(it->second, now);
      if (!victim) return decision;
    }
  }
  if (!victim && open_ >= maxConnections_) {
    victim = leastDone(connections_, now);
    if (!victim) return decision;
  }
  if (victim) {
    markLeaving(*victim);
    decision.victims.push_back(*victim);
  }
  if (!freeMemory(memory, now, decision.victims)) return decision;
  const Id id = next_++;
  connections_.emplace(id, Connection{address, limitAddress, phase, now, memory});
  memory_ += memory;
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

void Admission::progress(Id id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it != connections_.end() && it->second.phase == Phase::sending) it->second.since = now;
}

std::vector<Admission::Id> Admission::charge(Id id, std::size_t memory, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Id> victims;
  const auto it = connections_.find(id);
  if (it == connections_.end() || it->second.leaving) return victims;
  Connection& c = it->second;
  if (memory <= c.memory) {
    memory_ -= c.memory - memory;
    c.memory = memory;
    return victims;
  }
  const std::size_t growth = memory - c.memory;
  if (!freeMemory(growth, now, victims)) {
    // Nobody else can make room: the growing connection goes itself.
    markLeaving(id);
    victims.push_back(id);
    return victims;
  }
  if (!c.leaving) {
    memory_ += growth;
    c.memory = memory;
  }
  return victims;
}

std::size_t Admission::memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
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

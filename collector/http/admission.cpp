#include "http/admission.h"

#include <algorithm>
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

Admission::Key Admission::keyOf(Id id, const Connection& c) const {
  std::size_t share = 1;
  if (c.grouped)
    if (const auto it = held_.find(c.address); it != held_.end()) share = it->second;
  return {~share, c.phase, c.since, id};  // ~share: the most-holding address sorts first
}

template <class Ids>
std::optional<Admission::Id> Admission::leastDone(const Ids& ids, Clock::time_point now) const {
  std::optional<Key> best;
  for (const auto& entry : ids) {
    Id id;
    if constexpr (std::is_same_v<typename Ids::value_type, Id>) id = entry;
    else id = entry.first;
    const auto& c = connections_.at(id);
    if (!mayGiveWay(c, now)) continue;
    const auto key = keyOf(id, c);
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return std::get<3>(*best);
}

bool Admission::freeMemory(std::size_t needed, Clock::time_point now, std::vector<Id>& victims) {
  if (memoryBudget_ == 0 || memory_ + needed <= memoryBudget_) return true;
  std::size_t freeable = 0;
  for (const auto& [id, c] : connections_)
    if (mayGiveWay(c, now)) freeable += c.memory;
  if (memory_ - freeable + needed > memoryBudget_) return false;
  // One at a time: each choice changes how many its address holds.
  while (memory_ + needed > memoryBudget_) {
    const auto id = leastDone(connections_, now);
    if (!id) return false;  // cannot happen: the freeable bytes suffice
    markLeaving(*id);
    victims.push_back(*id);
  }
  return true;
}

void Admission::markLeaving(Id id) {
  auto& c = connections_.at(id);
  c.leaving = true;
  --open_;
  memory_ -= c.memory;
  if (c.grouped && --held_[c.address] == 0) held_.erase(c.address);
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
  connections_.emplace(id, Connection{address, limitAddress, countAddress, phase, now, memory});
  memory_ += memory;
  if (countAddress) ++held_[address];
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

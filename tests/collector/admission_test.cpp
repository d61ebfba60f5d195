// Who is admitted, who gives way, and the body budget.
#include "http/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = Admission::Clock;

const Clock::time_point t0{};

TEST(Admission, AtTheCapTheLeastDoneOldestConnectionGivesWay) {
  // Each row fills a cap of 5 with connections in the given phases (admitted
  // one second apart, in this order) and names the one a newcomer displaces.
  struct Row {
    const char* name;
    std::vector<Phase> phases;
    int victim;  // index into phases; -1: the newcomer is refused
  };
  const std::vector<Row> rows = {
      {"silent socket before a reading client", {Phase::body, Phase::header, Phase::preHandshake, Phase::idle, Phase::answering}, 2},
      {"half a handshake before a header", {Phase::idle, Phase::header, Phase::handshake, Phase::body, Phase::header}, 2},
      {"oldest of equals", {Phase::answering, Phase::body, Phase::body, Phase::body, Phase::answering}, 1},
      {"slow header before slow body", {Phase::body, Phase::idle, Phase::header, Phase::answering, Phase::body}, 2},
      {"slow body before idle", {Phase::idle, Phase::body, Phase::idle, Phase::answering, Phase::answering}, 1},
      {"idle rather than refuse", {Phase::answering, Phase::answering, Phase::idle, Phase::answering, Phase::answering}, 2},
      {"idle before a stalled reader", {Phase::sending, Phase::answering, Phase::idle, Phase::answering, Phase::answering}, 2},
      {"a stalled reader rather than refuse", {Phase::answering, Phase::sending, Phase::answering, Phase::answering, Phase::answering}, 1},
      {"all being answered", {Phase::answering, Phase::answering, Phase::answering, Phase::answering, Phase::answering}, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Admission admission(5, 0);
    std::vector<Admission::Id> ids;
    auto now = t0;
    for (const auto phase : row.phases) {
      now += 1s;
      const auto d = admission.admit("10.0.0." + std::to_string(ids.size()), true, Phase::preHandshake, now);
      ASSERT_TRUE(d.id);
      EXPECT_TRUE(d.victims.empty());
      ASSERT_TRUE(admission.enter(*d.id, phase, now));
      ids.push_back(*d.id);
    }
    const auto d = admission.admit("10.0.0.99", true, Phase::preHandshake, now + 1s);
    if (row.victim < 0) {
      EXPECT_FALSE(d.id);
      EXPECT_TRUE(d.victims.empty());
      EXPECT_EQ(admission.open(), 5u);
      continue;
    }
    ASSERT_TRUE(d.id);
    ASSERT_EQ(d.victims.size(), 1u);
    EXPECT_EQ(d.victims[0], ids[row.victim]);
    // The victim may not carry on, and no longer counts.
    EXPECT_FALSE(admission.enter(d.victims[0], Phase::answering, now + 2s));
    EXPECT_EQ(admission.open(), 5u);
    // Its socket is still held until it has closed.
    EXPECT_EQ(admission.held(), 6u);
    admission.remove(d.victims[0]);
    EXPECT_EQ(admission.held(), 5u);
    EXPECT_EQ(admission.open(), 5u);
  }
}

TEST(Admission, AtTheCapTheAddressHoldingMostGivesWayFirst) {
  // Each row fills a cap of 5 (admitted one second apart, in this order; a
  // sending one has stalled long since) and names the one a newcomer from
  // 10.0.0.99 displaces.
  struct Held {
    const char* address;
    Phase phase;
    bool counted = true;  // false: a trusted proxy's
  };
  struct Row {
    const char* name;
    std::vector<Held> held;
    int victim;
  };
  const std::vector<Row> rows = {
      {"a crowd's stalled reader rather than a lone newcomer's handshake",
       {{"10.0.0.1", Phase::sending}, {"10.0.0.1", Phase::sending}, {"10.0.0.2", Phase::handshake},
        {"10.0.0.1", Phase::sending}, {"10.0.0.3", Phase::preHandshake}},
       0},
      {"within the crowd, its least done",
       {{"10.0.0.1", Phase::idle}, {"10.0.0.2", Phase::preHandshake}, {"10.0.0.1", Phase::header},
        {"10.0.0.1", Phase::sending}, {"10.0.0.3", Phase::header}},
       2},
      {"the biggest crowd first",
       {{"10.0.0.1", Phase::preHandshake}, {"10.0.0.1", Phase::header}, {"10.0.0.2", Phase::idle},
        {"10.0.0.2", Phase::idle}, {"10.0.0.2", Phase::sending}},
       2},
      {"a crowd being answered cannot give way: the next address's",
       {{"10.0.0.1", Phase::answering}, {"10.0.0.1", Phase::answering}, {"10.0.0.1", Phase::answering},
        {"10.0.0.2", Phase::idle}, {"10.0.0.3", Phase::preHandshake}},
       4},
      {"a trusted proxy's connections each stand alone",
       {{"10.0.0.7", Phase::preHandshake, false}, {"10.0.0.7", Phase::header, false},
        {"10.0.0.7", Phase::header, false}, {"10.0.0.1", Phase::idle}, {"10.0.0.1", Phase::idle}},
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Admission admission(5, 0, 2s);
    std::vector<Admission::Id> ids;
    auto now = t0;
    for (const auto& h : row.held) {
      now += 1s;
      const auto d = admission.admit(h.address, h.counted, Phase::preHandshake, now);
      ASSERT_TRUE(d.id);
      ASSERT_TRUE(admission.enter(*d.id, h.phase, now));
      ids.push_back(*d.id);
    }
    const auto d = admission.admit("10.0.0.99", true, Phase::preHandshake, now + 10s);
    ASSERT_TRUE(d.id);
    ASSERT_EQ(d.victims.size(), 1u);
    EXPECT_EQ(d.victims[0], ids[row.victim]);
  }
}

TEST(Admission, ACrowdComingStraightBackCannotPushOutANewcomer) {
  // Twenty addresses hold five stalled readers each at a cap of 100; each one
  // closed to make room is back at once. The newcomer's handshake survives
  // every comeback, and so does the memory budget's choice.
  Admission admission(100, 64, 2s, 100 * 10);
  auto now = t0;
  std::vector<std::string> crowd;
  for (int a = 0; a < 20; ++a) {
    crowd.push_back("10.0.1." + std::to_string(a));
    for (int i = 0; i < 5; ++i) {
      const auto id = *admission.admit(crowd.back(), true, Phase::header, now, 10).id;
      ASSERT_TRUE(admission.enter(id, Phase::sending, now));
    }
  }
  now += 5s;
  auto d = admission.admit("10.0.0.99", true, Phase::preHandshake, now, 10);
  ASSERT_TRUE(d.id);
  const auto newcomer = *d.id;
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(d.victims.size(), 1u);
    ASSERT_NE(d.victims[0], newcomer);
    admission.remove(d.victims[0]);
    d = admission.admit(crowd[round % crowd.size()], true, Phase::preHandshake, now, 10);
    ASSERT_TRUE(d.id);
    ASSERT_TRUE(admission.enter(*d.id, Phase::sending, now - 5s));
  }
  // The newcomer's buffers grow past the budget: a crowd's member goes.
  const auto victims = admission.charge(newcomer, 20, now);
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_NE(victims[0], newcomer);
  EXPECT_TRUE(admission.enter(newcomer, Phase::answering, now));
}

TEST(Admission, AnAddressAtItsLimitDisplacesOnlyItsOwnConnections) {
  Admission admission(100, 3);
  std::vector<Admission::Id> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(*admission.admit("192.0.2.2", true, Phase::header, t0 + i * 1s).id);
  const auto other = admission.admit("192.0.2.9", true, Phase::preHandshake, t0 + 3s);
  ASSERT_TRUE(other.id);
  EXPECT_TRUE(other.victims.empty());

  // The fourth from the same address: its own oldest waiting one goes, not
  // the other address's newer, less-done one.
  auto d = admission.admit("192.0.2.2", true, Phase::header, t0 + 4s);
  ASSERT_TRUE(d.id);
  ASSERT_EQ(d.victims.size(), 1u);
  EXPECT_EQ(d.victims[0], mine[0]);
  EXPECT_EQ(admission.open(), 4u);

  // Its connections all being answered: the newcomer from it is refused,
  // while another address still gets in.
  for (const auto id : {mine[1], mine[2], *d.id}) ASSERT_TRUE(admission.enter(id, Phase::answering, t0 + 5s));
  d = admission.admit("192.0.2.2", true, Phase::header, t0 + 6s);
  EXPECT_FALSE(d.id);
  EXPECT_TRUE(d.victims.empty());
  EXPECT_TRUE(admission.admit("192.0.2.10", true, Phase::header, t0 + 6s).id);

  // An exempt peer (a trusted proxy) is not held to the limit.
  for (int i = 0; i < 10; ++i) {
    const auto p = admission.admit("192.0.2.2", false, Phase::header, t0 + 7s);
    EXPECT_TRUE(p.id);
    EXPECT_TRUE(p.victims.empty());
  }

  // A connection that closes frees its place.
  admission.remove(mine[1]);
  d = admission.admit("192.0.2.2", true, Phase::header, t0 + 8s);
  EXPECT_TRUE(d.id);
  EXPECT_TRUE(d.victims.empty());
}

TEST(Admission, AReaderThatTakesNothingForTheStallLimitGivesWay) {
  Admission admission(2, 0, 4s);
  const auto reader = *admission.admit("fd00::1/64", true, Phase::header, t0).id;
  const auto busy = *admission.admit("10.0.0.2", true, Phase::header, t0).id;
  ASSERT_TRUE(admission.enter(reader, Phase::sending, t0));
  ASSERT_TRUE(admission.enter(busy, Phase::answering, t0));
  // At the cap (under pressure) the limit is halved: 2 s. Taking bytes
  // starts the clock again.
  admission.progress(reader, t0 + 1500ms);
  EXPECT_FALSE(admission.admit("10.0.0.3", true, Phase::header, t0 + 3s).id);
  const auto d = admission.admit("10.0.0.3", true, Phase::header, t0 + 3500ms);
  ASSERT_TRUE(d.id);
  ASSERT_EQ(d.victims.size(), 1u);
  EXPECT_EQ(d.victims[0], reader);
  EXPECT_FALSE(admission.enter(reader, Phase::idle, t0 + 4s));
}

TEST(Admission, PastTheMemoryBudgetTheLeastDoneMakeRoom) {
  Admission admission(100, 0, 2s, 1000);
  const auto idle = *admission.admit("10.0.0.1", true, Phase::idle, t0, 300).id;
  const auto header = *admission.admit("10.0.0.2", true, Phase::header, t0 + 1s, 300).id;
  const auto answering = *admission.admit("10.0.0.3", true, Phase::answering, t0 + 1s, 300).id;
  EXPECT_EQ(admission.memory(), 900u);
  // A newcomer that needs 200: the header reader (least done) goes.
  auto d = admission.admit("10.0.0.4", true, Phase::preHandshake, t0 + 2s, 200);
  ASSERT_TRUE(d.id);
  EXPECT_EQ(d.victims, (std::vector<Admission::Id>{header}));
  EXPECT_EQ(admission.memory(), 800u);
  // A connection that grows past the budget: the newcomer (least done), then
  // the idle one, make room; shrinking gives bytes back.
  auto victims = admission.charge(answering, 900, t0 + 3s);
  EXPECT_EQ(victims, (std::vector<Admission::Id>{*d.id, idle}));
  EXPECT_EQ(admission.memory(), 900u);
  EXPECT_TRUE(admission.charge(answering, 100, t0 + 3s).empty());
  EXPECT_EQ(admission.memory(), 100u);
  // Growth nobody can make room for: the grower itself goes; a newcomer
  // that cannot fit is refused.
  EXPECT_EQ(admission.charge(answering, 2000, t0 + 4s), (std::vector<Admission::Id>{answering}));
  EXPECT_EQ(admission.memory(), 0u);
  d = admission.admit("10.0.0.5", true, Phase::preHandshake, t0 + 5s, 1001);
  EXPECT_FALSE(d.id);
  EXPECT_TRUE(d.victims.empty());
}

TEST(Admission, PressurePastThreeQuartersOfTheCap) {
  Admission admission(8, 0);
  std::vector<Admission::Id> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(*admission.admit("a", true, Phase::header, t0).id);
  EXPECT_FALSE(admission.underPressure());
  ids.push_back(*admission.admit("a", true, Phase::header, t0).id);
  EXPECT_TRUE(admission.underPressure());
  admission.remove(ids.back());
  EXPECT_FALSE(admission.underPressure());
}

TEST(BodyBudget, HoldsGrowWithinTheBudgetAndAreGivenBack) {
  BodyBudget budget(1000);
  {
    BodyHold a(budget);
    BodyHold b(budget);
    EXPECT_TRUE(a.growTo(600));  // a declared length, at once
    EXPECT_FALSE(b.growTo(500)); // would pass the budget: nothing taken
    EXPECT_EQ(b.held(), 0u);
    EXPECT_TRUE(b.growTo(100));  // a chunked body growing
    EXPECT_TRUE(b.growTo(400));
    EXPECT_TRUE(b.growTo(300));  // never shrinks
    EXPECT_EQ(budget.held(), 1000u);
    EXPECT_FALSE(b.growTo(401));
    EXPECT_EQ(b.held(), 400u);
    a.release();  // the body was handled
    EXPECT_EQ(budget.held(), 400u);
    EXPECT_TRUE(b.growTo(900));
  }  // the connections went away
  EXPECT_EQ(budget.held(), 0u);
  BodyHold huge(budget);
  EXPECT_FALSE(huge.growTo(SIZE_MAX));
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace collector

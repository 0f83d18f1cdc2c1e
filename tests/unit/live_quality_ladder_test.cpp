// The quality ladder: round trips that move the level, the queue of unacknowledged pictures, the
// stale queue, and pictures too large to send.
#include <gtest/gtest.h>

#include "live/quality_ladder.h"

namespace korvane::live {
namespace {

// A ladder moved to `level` the way a session would: cheaper through pictures too large, better
// through runs of quick acknowledgements.
QualityLadder ladder_at(size_t level) {
  QualityLadder ladder;
  uint64_t seq = 0;
  while (ladder.level() < level) ladder.size_test(max_picture_bytes + 1);
  while (ladder.level() > level) {
    ladder.record(++seq, 1000);
    ladder.acknowledge(seq, 1000);
  }
  EXPECT_EQ(ladder.level(), level);
  EXPECT_EQ(ladder.streak(), 0u);
  return ladder;
}

TEST(QualityLadder, SixLevelsFromTheBestStartingAtTheMiddle) {
  const QualityLevel expected[] = {{200, 1, 80}, {250, 1, 65}, {350, 1, 50},
                                   {500, 2, 45}, {750, 2, 35}, {1000, 4, 30}};
  ASSERT_EQ(quality_levels.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(quality_levels[i], expected[i]);
  QualityLadder ladder;
  EXPECT_EQ(ladder.level(), 2u);
  EXPECT_EQ(ladder.current(), expected[2]);
  EXPECT_EQ(ladder.next_capture(1000), 1350u);
}

TEST(QualityLadder, ARoundTripMovesTheLevelAndTheStreak) {
  struct Case {
    const char* what;
    size_t level;
    uint64_t sent, acked;
    size_t level_after;
    uint32_t streak_after;
    bool full;
  } cases[] = {
      {"800 ms: no change, the streak ends", 2, 1000, 1800, 2, 0, false},
      {"801 ms: one level cheaper", 2, 1000, 1801, 3, 0, true},
      {"801 ms at the cheapest level", 5, 1000, 1801, 5, 0, false},
      {"250 ms: the streak ends", 2, 1000, 1250, 2, 0, false},
      {"249 ms: the streak grows", 2, 1000, 1249, 2, 4, false},
      {"a clock behind the send counts as 0 ms", 2, 1000, 900, 2, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QualityLadder ladder = ladder_at(c.level);
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      ladder.record(seq, 0);
      ladder.acknowledge(seq, 100);
    }
    ASSERT_EQ(ladder.streak(), 3u);
    ladder.record(4, c.sent);
    const LadderEffect effect = ladder.acknowledge(4, c.acked);
    EXPECT_EQ(ladder.level(), c.level_after);
    EXPECT_EQ(ladder.streak(), c.streak_after);
    EXPECT_EQ(effect, (LadderEffect{.full_picture = c.full, .capture_now = false}));
    EXPECT_TRUE(ladder.pending().empty());
  }
}

TEST(QualityLadder, TenQuickAcknowledgementsMakeItBetterExceptAtTheBest) {
  struct Case {
    size_t level;
    int acks;
    size_t level_after;
    uint32_t streak_after;
    int full_at;  // the acknowledgement that asks for a full picture, 0 for none
  } cases[] = {{2, 9, 2, 9, 0}, {2, 10, 1, 0, 10}, {2, 13, 1, 3, 10}, {0, 25, 0, 25, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.acks << " acks");
    QualityLadder ladder = ladder_at(c.level);
    for (int i = 1; i <= c.acks; ++i) {
      ladder.record(i, 1000 * i);
      const LadderEffect effect = ladder.acknowledge(i, 1000 * i + 249);
      EXPECT_EQ(effect.full_picture, i == c.full_at) << "ack " << i;
      EXPECT_FALSE(effect.capture_now);
    }
    EXPECT_EQ(ladder.level(), c.level_after);
    EXPECT_EQ(ladder.streak(), c.streak_after);
  }
}

TEST(QualityLadder, AnAcknowledgementCoversOlderPicturesWithoutMeasuringThem) {
  QualityLadder ladder;
  // Measuring 5, 6 or 8 would be a slow round trip; 7's is quick.
  ladder.record(5, 0);
  ladder.record(6, 0);
  ladder.record(7, 1000);
  ladder.record(8, 1000);
  EXPECT_EQ(ladder.acknowledge(7, 1100), LadderEffect{});
  EXPECT_EQ(ladder.pending(), (std::deque<PendingPicture>{{8, 1000}}));
  EXPECT_EQ(ladder.streak(), 1u);
  EXPECT_EQ(ladder.level(), 2u);

  EXPECT_EQ(ladder.acknowledge(10, 5000), LadderEffect{});
  EXPECT_TRUE(ladder.pending().empty());
  EXPECT_EQ(ladder.streak(), 1u);
  EXPECT_EQ(ladder.level(), 2u);

  // Numbers no longer pending find nothing.
  ladder.record(11, 6000);
  EXPECT_EQ(ladder.acknowledge(10, 9000), LadderEffect{});
  EXPECT_EQ(ladder.pending().size(), 1u);
}

TEST(QualityLadder, TheQueueHoldsTwoPicturesUntilTheOldestIsStale) {
  struct Case {
    const char* what;
    size_t level;
    std::vector<uint64_t> sent;
    uint64_t now;
    QueueCheck check;
    size_t level_after;
    size_t pending_after;
  } cases[] = {
      {"empty", 2, {}, 100, {}, 2, 0},
      {"one pending goes on", 2, {1000}, 5999, {}, 2, 1},
      {"two pending, the older 4999 ms old", 2, {1000, 1200}, 5999, {.hold = true, .effect = {}}, 2, 2},
      {"two pending, the older 5000 ms old",
       2,
       {1000, 1200},
       6000,
       {.hold = false, .effect = {.full_picture = true, .capture_now = false}},
       3,
       0},
      {"one pending, stale",
       4,
       {1000},
       7000,
       {.hold = false, .effect = {.full_picture = true, .capture_now = false}},
       5,
       0},
      {"stale at the cheapest level", 5, {1000, 1200}, 6000, {}, 5, 0},
      {"a clock behind the send", 2, {9000, 9100}, 100, {.hold = true, .effect = {}}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QualityLadder ladder = ladder_at(c.level);
    ladder.record(100, 0);
    ladder.acknowledge(100, 10);  // a streak of one, which a stale queue ends
    uint64_t seq = 100;
    for (uint64_t t : c.sent) ladder.record(++seq, t);
    EXPECT_EQ(ladder.check_queue(c.now), c.check);
    EXPECT_EQ(ladder.level(), c.level_after);
    EXPECT_EQ(ladder.pending().size(), c.pending_after);
    EXPECT_EQ(ladder.streak(), c.pending_after == 0 && !c.sent.empty() ? 0u : 1u);
  }
}

TEST(QualityLadder, AStaleQueueIsFollowedByAPictureAtTheNextLevelsInterval) {
  QualityLadder ladder;
  ladder.record(1, 0);
  ladder.record(2, 300);
  ASSERT_TRUE(ladder.check_queue(4999).hold);
  EXPECT_FALSE(ladder.check_queue(5000).hold);
  EXPECT_EQ(ladder.next_capture(5000), 5500u);
}

TEST(QualityLadder, PicturesTooLargeAreDroppedUnlessAtTheCheapestLevel) {
  struct Case {
    size_t level;
    uint64_t bytes;
    SizeTest test;
    size_t level_after;
  } cases[] = {
      {4, 1'500'000, {}, 4},
      {4, 1'500'001, {.drop = true, .effect = {.full_picture = true, .capture_now = true}}, 5},
      {5, 1'500'001, {}, 5},
      {0, 1'500'001, {.drop = true, .effect = {.full_picture = true, .capture_now = true}}, 1},
      {2, 0, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.bytes << " bytes");
    QualityLadder ladder = ladder_at(c.level);
    ladder.record(1, 0);
    ladder.acknowledge(1, 10);
    EXPECT_EQ(ladder.size_test(c.bytes), c.test);
    EXPECT_EQ(ladder.level(), c.level_after);
    EXPECT_EQ(ladder.streak(), c.test.drop ? 0u : 1u);
  }
}

TEST(QualityLadder, ANonOkScreenEmptiesTheQueueOnly) {
  QualityLadder ladder = ladder_at(4);
  ladder.record(1, 0);
  ladder.acknowledge(1, 10);
  ladder.record(2, 20);
  ladder.record(3, 30);
  ladder.clear_queue();
  EXPECT_TRUE(ladder.pending().empty());
  EXPECT_EQ(ladder.level(), 4u);
  EXPECT_EQ(ladder.streak(), 1u);
  EXPECT_FALSE(ladder.check_queue(40).hold);
}

}  // namespace
}  // namespace korvane::live

#pragma once
// How often and how well a live session sends pictures. Six levels from the best to the cheapest;
// slow acknowledgements, pictures left unacknowledged and pictures too large move towards the
// cheap end, a run of quick acknowledgements back towards the best. At most two pictures are
// ever waiting for their acknowledgement, so a slow viewer slows the host down instead of filling
// the relay's buffers.
//
// Times are the session's milliseconds, given by the caller; a difference that would be negative
// counts as 0. One ladder per session, used on the session's thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace korvane::live {

struct QualityLevel {
  uint64_t interval_ms = 0;  // from one capture turn to the next
  uint32_t divisor = 1;      // pictures are shrunk to 1/divisor each way (the frame's scale)
  uint32_t quality = 0;      // JPEG quality
  bool operator==(const QualityLevel&) const = default;
};

inline constexpr std::array<QualityLevel, 6> quality_levels{{
    {200, 1, 80},
    {250, 1, 65},
    {350, 1, 50},
    {500, 2, 45},
    {750, 2, 35},
    {1000, 4, 30},
}};

inline constexpr size_t initial_quality_level = 2;
// Round trips above this make pictures cheaper; below `quick_ack_ms` they count towards a better
// level, `quick_acks_to_improve` in a row.
inline constexpr uint64_t slow_ack_ms = 800;
inline constexpr uint64_t quick_ack_ms = 250;
inline constexpr uint32_t quick_acks_to_improve = 10;
// An unacknowledged picture this old is given up.
inline constexpr uint64_t stale_picture_ms = 5000;
// Pictures larger than this in total are dropped unless the level is the cheapest already.
inline constexpr uint64_t max_picture_bytes = 1'500'000;

// What a step asks of the session besides its own answer.
struct LadderEffect {
  bool full_picture = false;  // the next picture is sent whole
  bool capture_now = false;   // the next capture time becomes 0
  bool operator==(const LadderEffect&) const = default;
};

struct QueueCheck {
  bool hold = false;  // two pictures are pending: this turn takes no picture
  LadderEffect effect;
  bool operator==(const QueueCheck&) const = default;
};

struct SizeTest {
  bool drop = false;  // the encoded pictures are not sent
  LadderEffect effect;
  bool operator==(const SizeTest&) const = default;
};

struct PendingPicture {
  uint64_t seq = 0;
  uint64_t sent_ms = 0;
  bool operator==(const PendingPicture&) const = default;
};

class QualityLadder {
 public:
  size_t level() const { return level_; }
  const QualityLevel& current() const { return quality_levels[level_]; }
  uint32_t streak() const { return streak_; }
  // Oldest first; sequence numbers rise towards the back.
  const std::deque<PendingPicture>& pending() const { return pending_; }

  // A viewer acknowledged picture `seq`: it and every older one leave the queue, and its round
  // trip moves the level.
  LadderEffect acknowledge(uint64_t seq, uint64_t now_ms);
  // The first step of a capture turn: gives up a stale queue, or holds the turn while two
  // pictures are pending.
  QueueCheck check_queue(uint64_t now_ms);
  // The next capture time after the queue check: now plus the current level's interval.
  uint64_t next_capture(uint64_t now_ms) const { return now_ms + current().interval_ms; }
  // After encoding: whether pictures of `total_bytes` may go out.
  SizeTest size_test(uint64_t total_bytes);
  // After a picture went out.
  void record(uint64_t seq, uint64_t now_ms);
  // The screen stopped showing a picture ("blank" or "locked"): nothing pending is awaited any
  // more. The level and the streak stay.
  void clear_queue() { pending_.clear(); }

 private:
  // One level cheaper when there is one (`full_picture` says whether it moved); the streak ends.
  LadderEffect cheaper();

  size_t level_ = initial_quality_level;
  uint32_t streak_ = 0;
  std::deque<PendingPicture> pending_;
};

}  // namespace korvane::live

#include "live/quality_ladder.h"

#include <limits>

namespace korvane::live {

namespace {

uint64_t elapsed(uint64_t now_ms, uint64_t then_ms) {
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

}  // namespace

LadderEffect QualityLadder::cheaper() {
  streak_ = 0;
  if (level_ + 1 >= quality_levels.size()) return {};
  ++level_;
  return {.full_picture = true, .capture_now = false};
}

LadderEffect QualityLadder::acknowledge(uint64_t seq, uint64_t now_ms) {
  LadderEffect effect;
  while (!pending_.empty() && pending_.front().seq <= seq) {
    const PendingPicture front = pending_.front();
    pending_.pop_front();
    if (front.seq != seq) continue;  // older pictures are covered, not measured
    const uint64_t rtt = elapsed(now_ms, front.sent_ms);
    if (rtt > slow_ack_ms) {
      effect = cheaper();
    } else if (rtt >= quick_ack_ms) {
      streak_ = 0;
    } else {
      // At the best level the run goes on counting; saturating keeps it from starting over.
      if (streak_ < std::numeric_limits<uint32_t>::max()) ++streak_;
      if (streak_ >= quick_acks_to_improve && level_ > 0) {
        --level_;
        streak_ = 0;
        effect.full_picture = true;
      }
    }
  }
  return effect;
}

QueueCheck QualityLadder::check_queue(uint64_t now_ms) {
  if (pending_.empty()) return {};
  if (elapsed(now_ms, pending_.front().sent_ms) >= stale_picture_ms) {
    pending_.clear();
    return {.hold = false, .effect = cheaper()};
  }
  return {.hold = pending_.size() >= 2, .effect = {}};
}

SizeTest QualityLadder::size_test(uint64_t total_bytes) {
  if (total_bytes <= max_picture_bytes || level_ + 1 >= quality_levels.size()) return {};
  LadderEffect effect = cheaper();
  effect.capture_now = true;
  return {.drop = true, .effect = effect};
}

void QualityLadder::record(uint64_t seq, uint64_t now_ms) {
  pending_.push_back({seq, now_ms});
}

}  // namespace korvane::live

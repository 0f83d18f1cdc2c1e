#pragma once
// An in-memory input system: records every batch of events sent, keeps the keys and buttons that
// injected input holds down, and lets a test script the local user's keys and activity, the
// tick clock, a secure desktop and partial sends.
//
// Like a real system, accepted input counts as input: it moves the last-input tick to the
// current tick and its key-downs show in `key_down`.
//
// Call log details: send "n events"; key_down "vk"; last_input_tick, tick_count and
// virtual_desktop "".
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/input.h"

namespace korvane::platform::fake {

class FakeInput final : public Input, public FakeFacility {
 public:
  struct Batch {
    std::vector<InputEvent> events;
    size_t accepted = 0;     // the first `accepted` events went out
    bool discarded = false;  // a secure desktop held the input
  };

  Result<size_t> send(std::span<const InputEvent> events) override;
  Result<bool> key_down(uint16_t virtual_key) override;
  Result<uint32_t> last_input_tick() override;
  uint32_t tick_count() override;
  Result<Rect> virtual_desktop() override;

  // --- for tests
  void set_tick(uint32_t tick);
  void advance_tick(uint32_t ms);  // wraps like the real tick
  // nullopt makes the query fail.
  void set_last_input_tick(std::optional<uint32_t> tick);
  // The local user touches mouse or keyboard now.
  void local_activity();
  void set_local_key(uint16_t virtual_key, bool down);
  // nullopt (the start) makes the query fail.
  void set_virtual_desktop(std::optional<Rect> rect);
  // While set, sends are discarded: nothing goes out and the answer is 0.
  void set_secure_desktop(bool secure);
  // The next `sends` calls of send accept at most `n` events each.
  void accept_at_most(size_t n, int sends = 1);

  std::vector<Batch> batches() const;
  // Every event that went out, in order, across batches.
  std::vector<InputEvent> accepted_events() const;
  std::set<uint16_t> injected_keys_down() const;
  // Mouse buttons injected input holds down: 1 left, 2 right, 4 middle.
  uint8_t injected_buttons_down() const;

 private:
  void apply(const InputEvent& event);  // under the lock

  uint32_t tick_ = 1'000'000;
  std::optional<uint32_t> last_input_ = 0;
  std::set<uint16_t> local_keys_;
  std::set<uint16_t> injected_keys_;
  uint8_t injected_buttons_ = 0;
  std::optional<Rect> virtual_desktop_;
  bool secure_ = false;
  std::deque<size_t> limits_;
  std::vector<Batch> batches_;
};

}  // namespace korvane::platform::fake

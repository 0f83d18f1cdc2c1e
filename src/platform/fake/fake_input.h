#pragma once
// An in-memory input system: records every batch of events sent and every text typed, keeps the
// keys and buttons that injected input holds down, and lets a test script the local user's keys
// and activity, the passing of time, input that does not reach the user and partial sends.
//
// Like a real system it keeps the promises of platform/input.h: presses go out only while input
// reaches the user and never complete a refused combination, releases always go out (also those
// of a pointer event that does not), and only the local user's activity (`local_activity`,
// `set_local_key`) counts for `idle_for`. Input reaches the user unless `set_secure_desktop` says
// otherwise or, once `follow_screen` named one, the screen's input state says otherwise.
//
// Call log details: send "n events"; type "n characters"; key_down "code"; release_all,
// idle_for ""; watch_local_input "on" or "off".
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/input.h"
#include "platform/screen.h"

namespace korvane::platform::fake {

class FakeInput final : public Input, public FakeFacility {
 public:
  struct Batch {
    std::vector<InputEvent> events;
    size_t accepted = 0;      // the first `accepted` events went out
    size_t typed_before = 0;  // how many characters had been typed before it
  };

  Result<size_t> send(std::span<const InputEvent> events) override;
  Result<size_t> type(std::u32string_view text) override;
  Result<bool> key_down(uint16_t code) override;
  void release_all() override;
  void watch_local_input(bool on) override;
  Result<std::chrono::milliseconds> idle_for() override;

  // --- for tests
  // Time passes for the idle clock.
  void advance(std::chrono::milliseconds ms);
  // The local user touches mouse or keyboard now.
  void local_activity();
  void set_local_key(uint16_t code, bool down);
  // While set, idle_for fails even during a watch.
  void set_idle_unknown(bool unknown);
  // While set, input does not reach the user: presses stop a batch, typing types nothing.
  void set_secure_desktop(bool secure);
  // From now on presses go out only while `screen` says input reaches the user, as a real system
  // goes by the same state as its screen. The screen must outlive this object.
  void follow_screen(Screen& screen);
  // The next `sends` calls of send accept at most `n` events each.
  void accept_at_most(size_t n, int sends = 1);
  // The next `calls` calls of type are done with at most `n` characters each.
  void type_at_most(size_t n, int calls = 1);
  // Runs after every call of type, without the lock, with how many characters it was done with
  // (to let typing cost a test's time).
  void on_type(std::function<void(size_t)> handler);

  std::vector<Batch> batches() const;
  // Every event that went out, in order, across batches.
  std::vector<InputEvent> accepted_events() const;
  // Every character typed, in order (left-out ones not included).
  std::u32string typed() const;
  std::set<uint16_t> injected_keys_down() const;
  // Mouse buttons injected input holds down: bits of platform::button.
  uint8_t injected_buttons_down() const;
  std::optional<PhysicalPosition> pointer() const;
  bool watching() const;

 private:
  Result<size_t> type_characters(std::u32string_view text);
  // Under the lock.
  bool reaches_user() const;
  bool down_now(uint16_t code) const;
  HeldModifiers held_modifiers() const;
  bool apply(const InputEvent& event);

  std::chrono::milliseconds now_{1'000'000};
  std::chrono::milliseconds last_local_{0};
  bool watching_ = false;
  bool idle_unknown_ = false;
  std::set<uint16_t> local_keys_;
  std::set<uint16_t> injected_keys_;
  uint8_t injected_buttons_ = 0;
  std::optional<PhysicalPosition> pointer_;
  bool secure_ = false;
  Screen* screen_ = nullptr;
  std::deque<size_t> send_limits_;
  std::deque<size_t> type_limits_;
  std::function<void(size_t)> on_type_;
  std::vector<Batch> batches_;
  std::u32string typed_;
};

}  // namespace korvane::platform::fake

#pragma once
// Remote input: which viewer messages may become synthetic input on this PC, how each becomes
// input events, and the release of whatever remote input holds down. Everything runs on the
// session's thread; the key state and the last-input time are read at the moment of each test.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "live/host_state.h"
#include "live/input_desktop.h"
#include "live/live_messages.h"
#include "platform/input.h"

namespace korvane::platform {
class Screen;
}

namespace korvane::live {

// Why an input message is dropped. The word goes nowhere: no viewer is told.
enum class InputRejection { not_holder, stale_picture, out_of_range };

// Input may refer to the last numbered picture and the 15 before it: after picture 20, input of
// picture 5 still passes and of picture 4 is stale.
inline constexpr uint64_t input_picture_window = 16;
inline constexpr int32_t max_wheel_magnitude = 4800;
inline constexpr size_t max_text_code_points = 512;
// Local mouse or keyboard use this recent makes remote input stand back.
inline constexpr uint32_t local_input_quiet_ms = 3000;

namespace vk {
inline constexpr uint16_t shift = 16;
inline constexpr uint16_t ctrl = 17;
inline constexpr uint16_t alt = 18;
inline constexpr uint16_t end = 35;
inline constexpr uint16_t del = 46;
inline constexpr uint16_t l = 76;
inline constexpr uint16_t left_win = 91;
inline constexpr uint16_t right_win = 92;
}  // namespace vk

// The keys sent with the extended-key flag: page up/down, end, home, the arrows, insert, delete
// and both Windows keys.
bool is_extended_key(uint16_t code);

// The `seq` of an input message; none for "ack" and "screen", which are not input.
std::optional<uint64_t> input_seq(const FromViewer& message);

// Whether a shortcut may be sent at all. Never lets Ctrl+Alt+Delete, Ctrl+Alt+End or Windows+L
// through, and no modifier as the shortcut's own key but the left Windows key alone.
bool shortcut_allowed(const Shortcut& shortcut);

// The checks of one message against the session: a holder, a picture the viewers have seen
// (`last_seq` is the last numbered picture, 0 before the first) and the kind's own ranges, with
// positions bound by the last hello's size. "ack" and "screen" always pass.
std::optional<InputRejection> check_input(const FromViewer& message, uint64_t last_seq, bool has_holder,
                                          uint32_t bound_w, uint32_t bound_h);

// What the session does with an input message once the gate has let it through.
enum class InputVerdict { inject, drop, release_and_drop };

struct InputConditions {
  bool remote_allowed = false;
  bool screen_word_ok = false;  // the last screen word sent is "ok"
  DesktopWord desktop = DesktopWord::secure_screen;
  bool local_input_recent = true;
  uint64_t seq = 0;                         // the message's
  uint64_t ignore_point = 1;                // input below it refers to an earlier screen or layout
  std::optional<InputRejection> rejection;  // check_input's answer for the message
};

// Without permission, a seen "ok" screen, the normal desktop and a quiet local user, held input
// is released and the message dropped; otherwise input of an earlier screen and rejected input
// are dropped silently.
InputVerdict input_verdict(const InputConditions& conditions);

// True when remote input holds the key or the system reports it down now. A key state that
// cannot be read counts as down, so a refusal that depends on it errs on the safe side.
bool key_is_down(const HostState& state, platform::Input& input, uint16_t code);

// Sends the events in one call when the input desktop is normal and answers how many went out
// (0 otherwise, and when the call fails). After at least one, `last_injected` takes the tick.
size_t send_input(HostState& state, platform::Input& input, platform::Screen& screen,
                  std::span<const platform::InputEvent> events);

// One keyboard event for the virtual-key code, with the extended-key flag where due.
size_t send_key(HostState& state, platform::Input& input, platform::Screen& screen, uint16_t code,
                uint32_t flags);

// One absolute mouse event at (x, y) of the monitor `rect`, clamped into it and mapped onto the
// virtual desktop as it is at this moment. Nothing is sent when the virtual desktop is unknown.
size_t send_pointer(HostState& state, platform::Input& input, platform::Screen& screen,
                    const ScreenRect& rect, int32_t x, int32_t y, uint32_t flags, int32_t wheel);

// The absolute position (0..65535 on each axis) of a point of `rect` on `desktop`.
struct AbsolutePosition {
  int32_t ax = 0;
  int32_t ay = 0;
  bool operator==(const AbsolutePosition&) const = default;
};
AbsolutePosition absolute_position(const ScreenRect& rect, int32_t x, int32_t y,
                                   const platform::Rect& desktop);

// Sends the key-ups of shortcuts that could not go out yet; those still unsent stay.
void flush_inputs(HostState& state, platform::Input& input, platform::Screen& screen);

// Releases every button and key remote input holds, after the pending key-ups.
void release_held_input(HostState& state, platform::Input& input, platform::Screen& screen);

// Whether the user at this PC used mouse or keyboard in the last 3000 ms, not counting input at
// or before our own last injection. A last-input time that cannot be read counts as local use.
bool local_input_recent(platform::Input& input, std::optional<uint32_t> last_injected);

// Turns a checked message into input events. Does nothing before the first capture, off the
// normal desktop, while the local user is active, or while shortcut key-ups are still pending.
void inject_input(HostState& state, platform::Input& input, platform::Screen& screen,
                  const FromViewer& message);

}  // namespace korvane::live

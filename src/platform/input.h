#pragma once
// Synthetic mouse and keyboard input for live view, the keyboard's state, and how long the local
// keyboards and pointers of this PC have been left alone.
//
// Positions are pixels of the virtual screen (origins of monitors may be negative). Keys are named
// by the live protocol's key codes (1 to 254, see `key_code`); the platform maps them onto its own.
//
// What every implementation guarantees, whatever asks it and whichever system mechanism would
// produce the event:
// - a press goes out only while input reaches the user (Screen::input_state); releases of what
//   this facility holds always go out, since a release cannot act on a lock screen;
// - no key press goes out that would complete a refused combination (`completes_refused`) with
//   the keys down at that moment, local or injected;
// - a key this facility holds down is not repeated by the system while it is held;
// - input it injects never counts as use of the local devices (`idle_for`);
// - what it holds down is let go by `release_all`, and when the facility goes.
//
// Threads: no main-thread affinity; one thread at a time (a live session's).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/geometry.h"

namespace korvane::platform {

// The live protocol's key codes: the values the wire carries.
namespace key_code {
inline constexpr uint16_t backspace = 8;
inline constexpr uint16_t shift = 16;
inline constexpr uint16_t ctrl = 17;
inline constexpr uint16_t alt = 18;
inline constexpr uint16_t end = 35;
inline constexpr uint16_t del = 46;
inline constexpr uint16_t l = 76;
inline constexpr uint16_t left_win = 91;
inline constexpr uint16_t right_win = 92;
inline constexpr uint16_t f1 = 112;
inline constexpr uint16_t f12 = 123;
inline constexpr uint16_t left_shift = 160;
inline constexpr uint16_t right_shift = 161;
inline constexpr uint16_t left_ctrl = 162;
inline constexpr uint16_t right_ctrl = 163;
inline constexpr uint16_t left_alt = 164;
inline constexpr uint16_t right_alt = 165;
}  // namespace key_code

// The live protocol's mouse buttons, as bits.
namespace button {
inline constexpr uint8_t left = 1;
inline constexpr uint8_t right = 2;
inline constexpr uint8_t middle = 4;
inline constexpr uint8_t all = left | right | middle;
}  // namespace button

// Which modifier keys are down, either side.
struct HeldModifiers {
  bool ctrl = false;
  bool alt = false;
  bool win = false;
};

// Whether pressing `code` while `held` is down makes a combination that ends or leaves the user's
// session or locks it: Ctrl+Alt with Delete, End, Backspace, F1 to F12 or L, and a Windows key
// with L.
constexpr bool completes_refused(uint16_t code, HeldModifiers held) {
  if (held.ctrl && held.alt &&
      (code == key_code::del || code == key_code::end || code == key_code::backspace || code == key_code::l ||
       (code >= key_code::f1 && code <= key_code::f12)))
    return true;
  return held.win && code == key_code::l;
}

// Moves the pointer to `move_to` when it is set, then presses and releases the `press` and
// `release` buttons (bits of `button`), in that order, as one step.
struct PointerInput {
  std::optional<PhysicalPosition> move_to;
  uint8_t press = 0;
  uint8_t release = 0;
  bool operator==(const PointerInput&) const = default;
};

// Turns the wheel where the pointer is, in 120ths of a notch: `dy` > 0 away from the user,
// `dx` > 0 to the right. Parts of a notch add up across events in the same direction.
struct WheelInput {
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const WheelInput&) const = default;
};

struct KeyInput {
  uint16_t code = 0;  // a `key_code` value, 1 to 254
  bool down = true;
  bool operator==(const KeyInput&) const = default;
};

using InputEvent = std::variant<PointerInput, WheelInput, KeyInput>;

class Input {
 public:
  virtual ~Input() = default;

  // Sends the events in order and answers how many went out: the first n. The batch stops at the
  // first event that does not go out (a press while input does not reach the user, a refused
  // combination, a key the platform cannot make). A release of a key or button this facility
  // does not hold changes nothing and counts as sent.
  virtual Result<size_t> send(std::span<const InputEvent> events) = 0;

  // Types the characters in order, each pressed and released whole, as the character itself
  // whatever the keyboard's layout and the Shift state. Never waits: answers how many of them
  // are done with, typed or left out, and the caller offers the rest again later. Left out are
  // characters nothing can type safely: control characters that would press a guarded key (DEL,
  // backspace), and every character while a Ctrl, Alt or Windows key is down, which would make it
  // a shortcut instead of text. Types nothing while input does not reach the user.
  virtual Result<size_t> type(std::u32string_view text) = 0;

  // Whether the key is down at this moment, by anyone (the local user or injected input).
  virtual Result<bool> key_down(uint16_t code) = 0;

  // Lets go of every key and button this facility holds down, whatever the input state.
  virtual void release_all() = 0;

  // Starts or stops following the use of this PC's own keyboards and pointers. Between live
  // sessions nothing is followed, so the system queues nothing for the facility.
  virtual void watch_local_input(bool on) = 0;
  // How long the local keyboards and pointers have been left alone; injected input, this
  // facility's or another program's, does not count. Fails outside a watch and when it cannot be
  // told; callers take a failure as recent use.
  virtual Result<std::chrono::milliseconds> idle_for() = 0;
};

}  // namespace korvane::platform

#pragma once
// Synthetic mouse and keyboard input, the keyboard's state and the time of the last input.
//
// Keys are named by virtual-key code (1 to 254, the codes the live protocol carries); the
// platform maps them to its own key codes. Mouse positions of absolute events are normalised to
// 0..65535 across the virtual desktop.
//
// Threads: no main-thread affinity; the calls may come from any thread and need no lock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "platform/error.h"
#include "platform/geometry.h"

namespace korvane::platform {

namespace mouse_flags {
inline constexpr uint32_t move = 0x0001;
inline constexpr uint32_t left_down = 0x0002;
inline constexpr uint32_t left_up = 0x0004;
inline constexpr uint32_t right_down = 0x0008;
inline constexpr uint32_t right_up = 0x0010;
inline constexpr uint32_t middle_down = 0x0020;
inline constexpr uint32_t middle_up = 0x0040;
inline constexpr uint32_t wheel = 0x0800;
inline constexpr uint32_t horizontal_wheel = 0x1000;
inline constexpr uint32_t virtual_desktop = 0x4000;  // absolute positions span every monitor
inline constexpr uint32_t absolute = 0x8000;
}  // namespace mouse_flags

// The mouse buttons as the live protocol numbers them (1 left, 2 right, 4 middle), each with the
// flags that press and release it.
struct ButtonFlags {
  uint8_t bit;
  uint32_t down;
  uint32_t up;
};
inline constexpr ButtonFlags button_flags[] = {
    {1, mouse_flags::left_down, mouse_flags::left_up},
    {2, mouse_flags::right_down, mouse_flags::right_up},
    {4, mouse_flags::middle_down, mouse_flags::middle_up},
};

namespace key_flags {
inline constexpr uint32_t extended = 0x0001;
inline constexpr uint32_t key_up = 0x0002;
inline constexpr uint32_t unicode = 0x0004;  // `scan` carries one UTF-16 unit, `virtual_key` is 0
}  // namespace key_flags

struct MouseInput {
  int32_t dx = 0;  // with `absolute`: 0..65535 across the virtual desktop; else a relative move
  int32_t dy = 0;
  int32_t wheel = 0;  // signed wheel amount for `wheel` or `horizontal_wheel` (120 a notch)
  uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyInput {
  uint16_t virtual_key = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  bool operator==(const KeyInput&) const = default;
};

using InputEvent = std::variant<MouseInput, KeyInput>;

class Input {
 public:
  virtual ~Input() = default;

  // Sends the events in order, in one go, and answers how many the system accepted for the
  // normal desktop (the first n of them). Events that the system would drop unseen, because a
  // secure desktop (sign-in, lock screen, elevation prompt) or a locked screen holds the input,
  // are never counted: then the answer is 0 or a failure, never the full count.
  virtual Result<size_t> send(std::span<const InputEvent> events) = 0;

  // Whether the key is down at this moment, by anyone (the local user or injected input).
  virtual Result<bool> key_down(uint16_t virtual_key) = 0;

  // The tick (milliseconds, wrapping at 2^32) of the last mouse or keyboard input the system saw,
  // injected input included, on the clock of `tick_count`.
  virtual Result<uint32_t> last_input_tick() = 0;
  // The current tick of that clock.
  virtual uint32_t tick_count() = 0;

  // The rectangle that holds every monitor, in physical pixels (its origin may be negative).
  virtual Result<Rect> virtual_desktop() = 0;
};

}  // namespace korvane::platform

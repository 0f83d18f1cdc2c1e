#pragma once
// Reading the text messages that reach the host over the relay: the relay's own messages and the
// viewers' messages, which the relay passes on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "live/end_reason.h"
#include "live/live_viewers.h"

namespace korvane::live {

// The largest message the relay may send; a larger one means the connection is broken.
inline constexpr std::size_t max_message_bytes = 8192;
// The host's keep-alive and the relay's plain-text answer to it.
inline constexpr std::string_view ping_text = "ping";
inline constexpr std::string_view pong_text = "pong";

// The viewer has the picture numbered `seq`.
struct Ack {
  uint64_t seq = 0;
  bool operator==(const Ack&) const = default;
};
// Move the pointer to (x, y) of the picture with `buttons` held (1 left, 2 right, 4 middle).
struct Pointer {
  uint64_t seq = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint8_t buttons = 0;
  bool operator==(const Pointer&) const = default;
};
// Turn the vertical (dy) and horizontal (dx) wheel at (x, y).
struct Wheel {
  uint64_t seq = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const Wheel&) const = default;
};
// Press or release the key with this virtual-key code.
struct Key {
  uint64_t seq = 0;
  uint16_t code = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
// Press the key with the modifiers named, then release them all.
struct Shortcut {
  uint64_t seq = 0;
  uint16_t code = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool operator==(const Shortcut&) const = default;
};
// Type the text.
struct Text {
  uint64_t seq = 0;
  std::string value;
  bool operator==(const Text&) const = default;
};
// Show the screen with this number (1 is the first).
struct SelectScreen {
  uint32_t id = 0;
  bool operator==(const SelectScreen&) const = default;
};

using FromViewer = std::variant<Ack, Pointer, Wheel, Key, Shortcut, Text, SelectScreen>;

// A viewer message, or nothing when the value is not one: an unknown `t` (case counts), a
// required key missing, a value of another JSON type (1.0 is no integer) or out of its range, or
// in a shortcut any key but its own. Other kinds ignore keys they do not know.
std::optional<FromViewer> parse_from_viewer(const nlohmann::json& value);

// The relay's messages.
struct RelayBye {
  bool operator==(const RelayBye&) const = default;
};
struct RelayRefresh {
  bool operator==(const RelayRefresh&) const = default;
};
struct RelayViewers {
  Viewers list;
  bool operator==(const RelayViewers&) const = default;
};
// A message the session passes over without a word: the relay's "pong", text that is not JSON,
// and a viewer message that does not read.
struct Ignored {
  bool operator==(const Ignored&) const = default;
};

using Incoming = std::variant<Ignored, RelayBye, RelayRefresh, RelayViewers, FromViewer>;

// One text message, sorted as the session handles it. A message above the size bound ends the
// session with "connection_lost".
std::expected<Incoming, EndReason> read_text_message(std::string_view text);

}  // namespace korvane::live

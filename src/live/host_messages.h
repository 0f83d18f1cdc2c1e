#pragma once
// The messages the host sends to the viewers, each written as one compact JSON text with its keys
// in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/end_reason.h"

namespace korvane::live {

// What the chosen screen shows: a picture, nothing (a blank or switched-off screen), or a desktop
// that takes no input from here (a lock or sign-in screen).
enum class ScreenWord : uint8_t { ok, blank, locked };
std::string_view screen_word(ScreenWord word);

// One monitor as the viewers see it: its number counted from 1 in the monitor list, its size, and
// whether it is the primary one.
struct ScreenInfo {
  uint32_t id = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool main = false;
  bool operator==(const ScreenInfo&) const = default;
};

// A rectangle of the captured picture, in its pixels from its top-left corner.
struct Rect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const Rect&) const = default;
};

struct Hello {
  uint32_t w = 0;  // the picture's size
  uint32_t h = 0;
  uint32_t screen = 0;  // the chosen screen's number
  std::vector<ScreenInfo> screens;
  bool operator==(const Hello&) const = default;
};

// Announces the binary message that follows: the JPEGs of `rects`, `bytes[i]` bytes each.
struct Frame {
  uint64_t seq = 0;
  uint32_t scale = 1;  // the divisor the pictures were reduced by
  bool full = false;
  std::vector<Rect> rects;
  std::vector<uint32_t> bytes;
  bool operator==(const Frame&) const = default;
};

struct State {
  ScreenWord screen = ScreenWord::ok;
  std::optional<std::string> holder;  // null on the wire without one
  bool operator==(const State&) const = default;
};

struct Bye {
  EndReason reason = EndReason::stopped_at_pc;
  bool operator==(const Bye&) const = default;
};

using ToViewer = std::variant<Hello, Frame, State, Bye>;

// The message's text: no white space, keys in the protocol's order, texts with JSON escapes.
std::string host_message_text(const ToViewer& message);

// How long the binary message after `frame` is: the sum of its JPEG lengths.
uint64_t frame_data_length(const Frame& frame);

}  // namespace korvane::live

#pragma once
// What a live session knows of this PC's screen and of the input it injected: the screens of the
// last capture and the one in use, and every button and key that remote input holds down. One
// record per session, owned by the session's thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "live/live_messages.h"

namespace korvane::live {

// One monitor of the virtual desktop as capture sees it: its full rectangle, not its work area.
struct ScreenMonitor {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool primary = false;
  bool operator==(const ScreenMonitor&) const = default;
};

struct ScreenRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct HostState {
  // Capture: the monitor list of the last capture that gave a picture or a blank screen (none
  // before the first), the screen it used (counted from 1) and its rectangle, and the screen a
  // viewer asked for.
  std::optional<std::vector<ScreenMonitor>> monitors;
  uint32_t chosen = 0;
  ScreenRect chosen_rect;
  std::optional<uint32_t> requested;
  // What the next capture may build on: the area of the last picture, which the session's
  // previous picture then shows pixel for pixel, and where its cursor was drawn (picture pixels).
  // None after a capture that gave no picture.
  struct GrabBase {
    ScreenRect area;
    std::optional<ScreenRect> cursor;
  };
  std::optional<GrabBase> grab_base;
  // The tiles (picture pixels) where the last picture may differ from the one it was built on;
  // nullopt for anywhere.
  std::optional<std::vector<ScreenRect>> may_differ;

  // Input: buttons held (1 left, 2 right, 4 middle), keys held in the order pressed, key-ups of
  // shortcuts not sent yet, the characters of the text being typed that are not typed yet, and
  // the checked messages that arrived behind that text, in order, with the characters of their
  // texts counted.
  uint8_t held_buttons = 0;
  std::vector<uint16_t> held_keys;
  std::vector<uint16_t> pending_releases;
  std::u32string pending_text;
  std::deque<FromViewer> waiting_input;
  size_t waiting_text = 0;
};

}  // namespace korvane::live

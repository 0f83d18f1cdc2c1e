#pragma once
// What the agent bar and the live-view bar share: their window, and how a computed coordinate
// becomes a pixel position.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "platform/shell.h"

namespace korvane::desktop {

inline constexpr double bar_width = 460;  // logical pixels
inline constexpr double bar_height = 46;

// Rounded to the nearest pixel, halves away from zero, saturating at the 32-bit ends; a NaN
// (from a scale factor that is no number) gives 0.
inline int32_t pixel_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (rounded >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

// A thin strip on top of every window: built hidden (its owner places it, then shows it),
// without frame, fixed in size, out of the taskbar and never taking the focus from the user.
inline platform::WindowSpec bar_window_spec(std::string label, std::string path, std::string title) {
  platform::WindowSpec spec;
  spec.label = std::move(label);
  spec.content = platform::LocalPage{std::move(path)};
  spec.title = std::move(title);
  spec.inner_size = {bar_width, bar_height};
  spec.visible = false;
  spec.decorations = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = false;
  spec.accepts_focus = false;
  return spec;
}

}  // namespace korvane::desktop

/*
 * Turns a ship mode, a remembered corner and the monitor list into a physical position and size,
 * and gives the window region for that size. place_ship chooses a monitor, then treats each axis
 * alone: margin first, then size, then position, each needing the one before. Sums run in 64 bits
 * and are narrowed at the end, so extreme coordinates saturate and don't wrap.
 */
#include "desktop/ship_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::desktop {

namespace {

template <class T>
T saturate(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // Both ends are tested before the cast, since converting an out-of-range double is undefined.
  // For int64_t the maximum becomes 2^63 as a double, one above the real limit, so ">=" is needed
  // to catch that value.
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

int32_t to_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The margin on one axis: never more than leaves one pixel between the two margins.
int64_t axis_margin(int64_t margin, int64_t extent) {
  if (extent <= 0) return 0;
  // With a margin of 18 and an extent of 20 this gives 9, leaving 2 pixels for the window.
  return std::min(margin, (extent - 1) / 2);
}

int64_t axis_size(double logical, double scale, int64_t extent, int64_t margin) {
  const int64_t wanted = saturate<int64_t>(logical * scale);
  const int64_t room = std::max<int64_t>(0, extent - 2 * margin);
  // The size is at least 1 even when there is no room or the wanted size is zero or negative.
  return std::max<int64_t>(1, std::min(wanted, room));
}

// With origin 0, extent 1920, margin 18 and size 126, the fallback is 1776. A corner at 1000 gives
// 874; one at 1910 would give 1784 and is pulled back to 1776.
int64_t axis_position(int64_t origin, int64_t extent, int64_t margin, int64_t size,
                      std::optional<int32_t> corner) {
  const int64_t fallback = origin + extent - margin - size;
  if (!corner) return fallback;
  const int64_t near = origin + margin;
  // std::clamp needs its bounds in order. An empty extent with the minimum size of 1 puts the
  // fallback below the near edge, hence the min and max.
  return std::clamp<int64_t>(int64_t{*corner} - size, std::min(near, fallback), std::max(near, fallback));
}

// The corner is the window's exclusive end, so a window flush with the right edge has x equal to
// that edge. Of two monitors meeting at 1920, a corner at x = 1920 belongs to the left one.
bool holds(const platform::Rect& work, const ShipCorner& corner) {
  const int64_t x = corner[0], y = corner[1];
  return work.x < x && x <= int64_t{work.x} + work.width && work.y < y && y <= int64_t{work.y} + work.height;
}

}  // namespace

int32_t saturate_i32(double value) {
  return saturate<int32_t>(value);
}

std::optional<ShipMode> ship_mode_for_command(std::string_view command) {
  if (command == "closed") return ShipMode::closed;
  if (command == "closed-badge") return ShipMode::badge;
  if (command == "pop") return ShipMode::pop;
  if (command == "open") return ShipMode::open;
  return std::nullopt;
}

platform::LogicalSize ship_mode_size(ShipMode mode, const std::optional<ShipOpenSize>& open_size) {
  switch (mode) {
    case ShipMode::closed:
    case ShipMode::badge:
      return {84, 84};
    case ShipMode::pop:
      return {420, 420};
    case ShipMode::open:
      if (open_size) return {(*open_size)[0], (*open_size)[1]};
      return {460, 760};
    case ShipMode::auth:
      return {460, 760};
  }
  return {84, 84};
}

std::optional<ShipPlacement> place_ship(ShipMode mode, const std::optional<ShipCorner>& corner,
                                        const std::optional<ShipOpenSize>& open_size,
                                        const std::vector<platform::Monitor>& monitors,
                                        const std::optional<platform::Monitor>& primary) {
  std::optional<platform::Monitor> chosen;
  // Set only together with a monitor that holds the corner. A corner on no listed work area is
  // forgotten, and the window takes the default place on the primary monitor.
  std::optional<ShipCorner> known;
  if (corner) {
    auto found = std::find_if(monitors.begin(), monitors.end(),
                              [&](const platform::Monitor& m) { return holds(m.work_area, *corner); });
    if (found != monitors.end()) {
      chosen = *found;
      known = corner;
    }
  }
  if (!chosen) chosen = primary;
  if (!chosen) return std::nullopt;

  const double s = chosen->scale_factor;
  const platform::Rect& work = chosen->work_area;
  const platform::LogicalSize logical = ship_mode_size(mode, open_size);
  // At a scale of 1.5 the margin is 18 and the closed window 126 pixels wide.
  const int64_t margin = std::max<int64_t>(0, saturate<int64_t>(12 * s));
  const int64_t mx = axis_margin(margin, work.width);
  const int64_t my = axis_margin(margin, work.height);
  const int64_t width = axis_size(logical.width, s, work.width, mx);
  const int64_t height = axis_size(logical.height, s, work.height, my);
  const int64_t x = axis_position(work.x, work.width, mx, width,
                                  known ? std::optional<int32_t>((*known)[0]) : std::nullopt);
  const int64_t y = axis_position(work.y, work.height, my, height,
                                  known ? std::optional<int32_t>((*known)[1]) : std::nullopt);
  return ShipPlacement{{to_i32(x), to_i32(y)}, {to_i32(width), to_i32(height)}, s};
}

// Offsets count back from the window's bottom-right. At 84 by 84 and scale 1, the circle starts at
// 84 - 73 = 11 and is 84 - 3 - 11 = 70 across.
platform::WindowShape ship_shape(ShipMode mode, platform::PhysicalSize size, double scale) {
  if (mode != ShipMode::closed && mode != ShipMode::badge) return {};
  auto px = [scale](double logical) { return saturate<int32_t>(logical * scale); };
  auto box = [&](double left, double top, double right, double bottom) {
    // Edges are rounded one by one and the extents taken as differences, so at scale 1.25 and size
    // 105 the circle runs from 14 to 101, 87 pixels.
    const int32_t x0 = size.width - px(left), y0 = size.height - px(top);
    return platform::Rect{x0, y0, size.width - px(right) - x0, size.height - px(bottom) - y0};
  };
  platform::WindowShape shape{{platform::ShapePart::Kind::ellipse, box(73, 73, 3, 3), 0}};
  // The pill's corners are ellipses 22 pixels across: a radius of half that.
  if (mode == ShipMode::badge)
    shape.push_back({platform::ShapePart::Kind::rounded_rect, box(49, 75, 1, 44), px(22) / 2});
  return shape;
}

}  // namespace korvane::desktop

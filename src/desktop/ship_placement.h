#pragma once
// Where the ship window stands, how large it is and what shape it has in each of its modes.
// Pure arithmetic on the desktop's monitors, so that every rounding and clamping rule can be
// checked without a window.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "platform/shell.h"

namespace korvane::desktop {

enum class ShipMode : uint8_t { closed = 0, badge = 1, pop = 2, open = 3, auth = 4 };

using ShipCorner = std::array<int32_t, 2>;   // physical pixels: the outer frame's bottom-right
using ShipOpenSize = std::array<double, 2>;  // logical pixels

// "closed", "closed-badge", "pop" and "open", exactly; nothing for any other text.
std::optional<ShipMode> ship_mode_for_command(std::string_view command);

// The mode's size in logical pixels; Open takes the remembered size when there is one.
platform::LogicalSize ship_mode_size(ShipMode mode, const std::optional<ShipOpenSize>& open_size);

struct ShipPlacement {
  platform::PhysicalPosition position;
  platform::PhysicalSize size;
  double scale = 1.0;
  bool operator==(const ShipPlacement&) const = default;
};

// Picks the monitor whose work area holds the corner (left and top edges excluded, right and
// bottom included), else the primary one, and places the window on it: inset by 12 logical
// pixels from the work area's bottom-right, or with its bottom-right at the corner as far as the
// work area allows. Nothing when there is neither such a monitor nor a primary one.
std::optional<ShipPlacement> place_ship(ShipMode mode, const std::optional<ShipCorner>& corner,
                                        const std::optional<ShipOpenSize>& open_size,
                                        const std::vector<platform::Monitor>& monitors,
                                        const std::optional<platform::Monitor>& primary);

// The window region for a mode at a size: the 70-pixel circle in the bottom-right of the closed
// window, the circle and a pill over its upper right for the badge, the whole rectangle (an
// empty shape) otherwise.
platform::WindowShape ship_shape(ShipMode mode, platform::PhysicalSize size, double scale);

// round(), halves away from zero, saturated to the target type; NaN gives 0.
int32_t saturate_i32(double value);

}  // namespace korvane::desktop

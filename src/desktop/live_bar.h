#pragma once
// The live-view bar's window: a thin strip at the top centre of the primary monitor that says who
// is watching, with a Stop button. The session decides when it exists; this builds, places, hides
// and removes it, and pushes its words.
#include <optional>

#include "live/live_bar_control.h"
#include "platform/geometry.h"
#include "platform/shell.h"

namespace korvane::desktop {

inline constexpr const char* live_label = "live";

// The bar's window as the shell builds it: hidden, placed by open.
platform::WindowSpec live_bar_spec();

// Where the bar stands on `monitor` (top centre of its work area), or none when the work area is
// too small for it, in which case the bar stays hidden.
std::optional<platform::PhysicalPosition> live_bar_position(const platform::Monitor& monitor);

class LiveBarWindow final : public live::LiveBar {
 public:
  void open(app::App& app) override;
  void hide(app::App& app) override;
  void destroy(app::App& app) override;
  void publish(app::App& app, const live::Viewers& viewers) override;
};

}  // namespace korvane::desktop

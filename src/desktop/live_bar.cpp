/*
 * Builds the live-view bar hidden, places it at the top centre of the primary monitor and only
 * then shows it. Every failure ends in the log, never at the caller. The window's existence under
 * its label is the only state open, hide and destroy consult.
 */
#include "desktop/live_bar.h"

#include "app/app.h"
#include "desktop/bar_window.h"
#include "live/live_words.h"
#include "util/log.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("live-bar");

}  // namespace

platform::WindowSpec live_bar_spec() {
  return bar_window_spec(live_label, "/live.html", "Korvane live view");
}

// With a work area 1920 wide at x 0 and a scale of 1.5, the bar is 690 pixels wide and stands at x
// = (1920 - 690) / 2 = 615.
std::optional<platform::PhysicalPosition> live_bar_position(const platform::Monitor& monitor) {
  const double s = monitor.scale_factor;
  const auto& area = monitor.work_area;
  if (bar_width * s > area.width || bar_height * s > area.height) return std::nullopt;
  const double x = (area.width - bar_width * s) * 0.5 + area.x;
  return platform::PhysicalPosition{pixel_coordinate(x), area.y};
}

void LiveBarWindow::open(app::App& app) {
  auto& shell = app.platform.shell;
  // An existing bar is left as it is, hidden or not; a new one is built only once destroy has
  // removed the old.
  if (shell.has_window(live_label)) return;
  if (auto built = shell.create_window(live_bar_spec()); !built) {
    util::trace_ignored(log, built, "building the live-view bar");
    return;
  }
  const auto monitor = shell.primary_monitor();
  // From here on, giving up leaves the bar built but hidden, so it never appears at an unplaced
  // spot.
  if (!monitor) return;
  const auto position = live_bar_position(*monitor);
  if (!position) return;
  if (auto moved = shell.set_position(live_label, *position); !moved) {
    util::trace_ignored(log, moved, "placing the live-view bar");
    return;
  }
  util::trace_ignored(log, shell.show(live_label), "showing the live-view bar");
}

void LiveBarWindow::hide(app::App& app) {
  auto& shell = app.platform.shell;
  if (shell.has_window(live_label))
    util::trace_ignored(log, shell.hide(live_label), "hiding the live-view bar");
}

void LiveBarWindow::destroy(app::App& app) {
  auto& shell = app.platform.shell;
  if (shell.has_window(live_label))
    util::trace_ignored(log, shell.destroy(live_label), "removing the live-view bar");
}

void LiveBarWindow::publish(app::App& app, const live::Viewers& viewers) {
  std::string words = live::live_words_for(viewers);
  nlohmann::json view;
  {
    // Storing the words and taking the view under one lock makes the view match these words. The
    // lock ends with the block, so it isn't held during the emit.
    auto s = app.shared.lock();
    s->live_words = std::move(words);
    view = live::live_bar_view(*s);
  }
  util::trace_ignored(log, app.platform.shell.emit(live_label, "live", view), "telling the bar its words");
}

}  // namespace korvane::desktop

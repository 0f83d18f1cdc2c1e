/*
 * Places, measures, shapes and raises GTK windows and describes the monitors, translating between
 * GDK's logical pixels and physical pixels. Sizes and positions read from a window are multiplied
 * by its scale factor on the way out, and positions and shapes coming in are divided by it. No
 * state is kept here, so each call asks GTK or GDK afresh. Queries that need a GDK window fall
 * back to GTK's own figures while the window has none. Drags start from a press recorded earlier,
 * and button_held tells whether that button is still down.
 */
#include "platform/linux/window_geometry.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace korvane::platform::linux_layer {

namespace {

// Rounds to the nearest pixel, halves away from zero.
int32_t to_physical(double logical, double scale) {
  return static_cast<int32_t>(std::lround(logical * scale));
}
// At scale 2 an odd physical value has no exact logical one: 101 gives 50.5, hence 51, which reads
// back as 102.
int to_logical(int32_t physical, double scale) {
  return static_cast<int>(std::lround(physical / scale));
}

Rect physical_rect(const GdkRectangle& r, double scale) {
  return Rect{to_physical(r.x, scale), to_physical(r.y, scale), to_physical(r.width, scale),
              to_physical(r.height, scale)};
}

// Bounds and work area are scaled by this monitor's own factor, not by that of any window on it. A
// monitor with no model, or an empty one, is named from its index, such as monitor-0.
Monitor describe(GdkMonitor* monitor, int index) {
  Monitor m;
  const double scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model && *model ? std::string(model) : "monitor-" + std::to_string(index);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  m.bounds = physical_rect(geometry, scale);
  m.work_area = physical_rect(work, scale);
  m.scale_factor = scale;
  m.primary = gdk_monitor_is_primary(monitor);
  return m;
}

// Adds the spans of one shape part, row by row, in logical pixels.
void add_part(cairo_region_t* region, const ShapePart& part, double scale) {
  const double x0 = part.rect.x / scale;
  const double y0 = part.rect.y / scale;
  const double w = part.rect.width / scale;
  const double h = part.rect.height / scale;
  if (w <= 0 || h <= 0) return;
  // A fractional height still gets its last partial row: 2.3 makes 3 rows.
  const int rows = static_cast<int>(std::ceil(h));
  for (int row = 0; row < rows; ++row) {
    // The clamp keeps the last row's sample inside the part: with a height of 2.3, row 2 is taken
    // at 2.3 instead of 2.5.
    const double y = std::min(row + 0.5, h);  // the row's centre line, from the top of the part
    double inset = 0;
    if (part.kind == ShapePart::Kind::ellipse) {
      const double a = w / 2, b = h / 2;
      const double dy = (y - b) / b;
      // The half-width at this height follows from the ellipse equation. For a 4 by 4 ellipse at x
      // 0, row 0 has dy = -0.75 and an inset of about 0.68, so the span runs from 1 to 3; row 1
      // has an inset of about 0.06 and runs from 0 to 4.
      inset = a - a * std::sqrt(std::max(0.0, 1 - dy * dy));
    } else {
      // Capping the radius at half of either side keeps opposite corners from overlapping.
      const double r = std::min({part.radius / scale, w / 2, h / 2});
      const double from_edge = std::min(y, h - y);
      // Only rows within the radius of the top or bottom are cut in. With radius 8, row 0 has dy =
      // 7.5 and an inset of 8 - sqrt(7.75), about 5.2.
      if (r > 0 && from_edge < r) {
        const double dy = r - from_edge;
        inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
      }
    }
    const int left = static_cast<int>(std::lround(x0 + inset));
    const int right = static_cast<int>(std::lround(x0 + w - inset));
    if (right <= left) continue;
    // The top is rounded on its own and whole rows are added to it, so neighbouring spans never
    // leave a gap.
    cairo_rectangle_int_t span{left, static_cast<int>(std::lround(y0)) + row, right - left, 1};
    cairo_region_union_rectangle(region, &span);
  }
}

guint32 event_time(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // A real server timestamp lets the window manager's focus-stealing rules accept the request.
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  // Reached without a GDK window or on a backend other than X11.
  return GDK_CURRENT_TIME;
}

GdkWindowEdge resize_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::south:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::east:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::west:
      return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::north_east:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::north_west:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::south_east:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::south_west:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  // Only a value outside the enumerators gets here.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

double window_scale(GtkWindow* window) {
  // Never below 1, so to_logical can divide by it.
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

PhysicalSize window_inner_size(GtkWindow* window) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  const double scale = window_scale(window);
  return PhysicalSize{to_physical(w, scale), to_physical(h, scale)};
}

PhysicalSize window_outer_size(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // Frame extents include the window manager's decorations, which exist only once the window is
  // mapped; until then the inner size stands in.
  if (!gdk_window || !gtk_widget_get_mapped(GTK_WIDGET(window))) return window_inner_size(window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  const double scale = window_scale(window);
  return PhysicalSize{to_physical(frame.width, scale), to_physical(frame.height, scale)};
}

PhysicalPosition window_outer_position(GtkWindow* window) {
  const double scale = window_scale(window);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    return PhysicalPosition{to_physical(frame.x, scale), to_physical(frame.y, scale)};
  }
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
}

void move_window(GtkWindow* window, PhysicalPosition position) {
  const double scale = window_scale(window);
  gtk_window_move(window, to_logical(position.x, scale), to_logical(position.y, scale));
}

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe(monitor, i));
  }
  // A non-empty list has a primary monitor even where the desktop names none, so primary_of finds
  // nothing only in an empty list.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
    out.front().primary = true;
  return out;
}

std::optional<Monitor> primary_of(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m;
  return std::nullopt;
}

std::optional<Monitor> window_monitor(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* found = nullptr;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    found = gdk_display_get_monitor_at_window(display, gdk_window);
  } else {
    // Without a GDK window the monitor is looked up from the window's centre, in logical pixels: x
    // 100 and width 800 give 500.
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    found = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
  }
  if (!found) return std::nullopt;
  // Report it as list_monitors() does, so that the primary flag agrees.
  auto all = list_monitors();
  for (int i = 0; i < gdk_display_get_n_monitors(display) && i < static_cast<int>(all.size()); ++i)
    if (gdk_display_get_monitor(display, i) == found) return all[static_cast<size_t>(i)];
  return std::nullopt;
}

// Size and result are both logical, so the result must not go through move_window, which divides
// by the scale.
std::optional<GdkPoint> centred_origin(LogicalSize size) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Same fallback as the primary flag in list_monitors: the first monitor.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const int w = static_cast<int>(std::lround(size.width));
  const int h = static_cast<int>(std::lround(size.height));
  // In a 1920 by 1050 work area at (0, 30), an 800 by 600 window goes to (560, 255). A window
  // larger than the work area starts outside it.
  return GdkPoint{work.x + (work.width - w) / 2, work.y + (work.height - h) / 2};
}

// Null means no shape at all and makes GTK remove an earlier one. An empty region is different:
// parts without area yield one, and it leaves nothing of the window visible.
CairoRegionPtr shape_region(const WindowShape& shape, double scale) {
  if (shape.empty()) return nullptr;
  CairoRegionPtr region(cairo_region_create());
  for (const auto& part : shape) add_part(region.get(), part, scale);
  return region;
}

void shape_window(GtkWindow* window, const WindowShape& shape) {
  CairoRegionPtr region = shape_region(shape, window_scale(window));
  // On X11 the bounding shape also clips input; the input shape is set to match anyway.
  gtk_widget_shape_combine_region(GTK_WIDGET(window), region.get());
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window), region.get());
  // A shown window hands a new shape to the X server only with its next frame.
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

// Presenting also shows a hidden window and restores a minimised one.
void focus_window(GtkWindow* window) {
  gtk_window_present_with_time(window, event_time(window));
}

bool button_held(GtkWindow* window, unsigned button) {
  // GDK has state masks for buttons 1 to 5 only, and 0 would make the shift below wrap around.
  if (button < 1 || button > 5) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk_window || !pointer) return false;
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk_window, nullptr, &mask);
  // The button masks are consecutive bits, so button 3 is the first mask shifted by 2.
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

// Moving and edge resizing are the window manager's: GTK hands it the drag, which starts where
// and when the button went down.
void begin_move_drag(GtkWindow* window, const PointerPress& press) {
  // Coordinates and time go to GTK as recorded, with no scaling.
  gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
}

void begin_resize_drag(GtkWindow* window, ResizeEdge edge, const PointerPress& press) {
  gtk_window_begin_resize_drag(window, resize_edge(edge), static_cast<gint>(press.button), press.x_root,
                               press.y_root, press.time);
}

}  // namespace korvane::platform::linux_layer

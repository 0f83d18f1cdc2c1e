#pragma once
// Window geometry in the shell's units, and the window manager's operations on it. GTK
// measures in logical (application) pixels; the shell reports physical pixels, which are
// logical pixels times the window's scale factor.
#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include "platform/geometry.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/window_policy.h"
#include "platform/shell.h"

namespace korvane::platform::linux_layer {

double window_scale(GtkWindow* window);
PhysicalSize window_inner_size(GtkWindow* window);
// Includes the window manager's frame when the window is on screen.
PhysicalSize window_outer_size(GtkWindow* window);
PhysicalPosition window_outer_position(GtkWindow* window);
void move_window(GtkWindow* window, PhysicalPosition position);

// Every monitor of the default display; when none is flagged primary, the first one is.
std::vector<Monitor> list_monitors();
std::optional<Monitor> primary_of(const std::vector<Monitor>& monitors);
std::optional<Monitor> window_monitor(GtkWindow* window);

// The top-left corner, in logical pixels, that centres a window of this logical size in the
// primary monitor's work area.
std::optional<GdkPoint> centred_origin(LogicalSize size);

// The window's shape as a region in logical pixels; none for an empty shape (the rectangle).
// Regions are made of rectangles, so ellipses and rounded corners are filled row by row.
CairoRegionPtr shape_region(const WindowShape& shape, double scale);

// Cuts the window to the shape; an empty shape gives the plain rectangle back.
void shape_window(GtkWindow* window, const WindowShape& shape);
// Raises and focuses the window, with a timestamp the window manager accepts.
void focus_window(GtkWindow* window);
// Whether the pointer's button is down now, as the X server has it.
bool button_held(GtkWindow* window, unsigned button);
// Hands the window to the window manager to move, or to resize from an edge, with the pointer,
// from the press that started it.
void begin_move_drag(GtkWindow* window, const PointerPress& press);
void begin_resize_drag(GtkWindow* window, ResizeEdge edge, const PointerPress& press);

}  // namespace korvane::platform::linux_layer

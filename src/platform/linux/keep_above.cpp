#include "platform/linux/keep_above.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>

namespace korvane::platform::linux_layer {

namespace {

constexpr gint64 restack_interval_us = G_USEC_PER_SEC;
constexpr gint64 look_again_us = 2 * G_USEC_PER_SEC;

struct XFreeList {
  void operator()(Window* list) const {
    if (list) XFree(list);
  }
};
using WindowList = std::unique_ptr<Window, XFreeList>;

bool overlaps(const XWindowAttributes& a, const XWindowAttributes& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The highest of the viewable windows of other programs that are not override-redirect, stand
// above `ours` (a child of the root) and overlap it; 0 when none does. The server lists the
// root's children from the bottom up.
Window highest_ordinary_cover(GdkDisplay* gdk_display, Display* display, Window ours) {
  Window root = 0, parent = 0;
  Window* raw = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &raw, &count)) return 0;
  WindowList children(raw);
  XWindowAttributes own{};
  if (!XGetWindowAttributes(display, ours, &own)) return 0;
  Window cover = 0;
  bool above = false;
  for (unsigned i = 0; i < count; ++i) {
    const Window w = children.get()[i];
    if (w == ours) {
      above = true;
      continue;
    }
    if (!above || gdk_x11_window_lookup_for_display(gdk_display, w)) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, w, &a)) continue;  // gone meanwhile
    if (a.map_state == IsViewable && !a.override_redirect && overlaps(a, own)) cover = w;
  }
  return cover;
}

}  // namespace

KeepAbove::KeepAbove(GtkWindow* window) : window_(window) {
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(on_visibility), this);
}

KeepAbove::~KeepAbove() {
  cancel_look();
  g_signal_handlers_disconnect_by_func(window_, reinterpret_cast<gpointer>(on_visibility), this);
}

void KeepAbove::set(bool on) {
  on_ = on;
  look();
}

gboolean KeepAbove::on_visibility(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* keep = static_cast<KeepAbove*>(self);
  keep->covered_ = event->visibility.state != GDK_VISIBILITY_UNOBSCURED;
  keep->look();
  return FALSE;
}

gboolean KeepAbove::on_look_again(gpointer self) {
  auto* keep = static_cast<KeepAbove*>(self);
  keep->look_again_ = 0;
  keep->look();
  return G_SOURCE_REMOVE;
}

void KeepAbove::look_in(gint64 us) {
  look_again_ = g_timeout_add(static_cast<guint>(us / 1000 + 1), on_look_again, this);
}

void KeepAbove::cancel_look() {
  if (look_again_ != 0) g_source_remove(look_again_);
  look_again_ = 0;
}

void KeepAbove::look() {
  cancel_look();
  if (!on_ || !covered_) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  GdkScreen* screen = gdk_window_get_screen(gdk_window);
  // A window manager that keeps windows above others has the say over its stacking.
  if (gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE")))
    return;
  const gint64 now = g_get_monotonic_time();
  if (last_restack_us_ != 0 && now - last_restack_us_ < restack_interval_us) {
    look_in(last_restack_us_ + restack_interval_us - now);
    return;
  }
  GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window ours = GDK_WINDOW_XID(gdk_window);
  // Windows may go away while they are looked at: those errors are no one's.
  gdk_x11_display_error_trap_push(gdk_display);
  if (const Window cover = highest_ordinary_cover(gdk_display, display, ours)) {
    last_restack_us_ = now;
    // Just above it: override-redirect windows higher up (a screen locker) stay above.
    XWindowChanges changes{};
    changes.sibling = cover;
    changes.stack_mode = Above;
    XConfigureWindow(display, ours, CWSibling | CWStackMode, &changes);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  // While it stays covered (by a window of ours or an override-redirect one), a window may come
  // over it without its visibility changing: it looks again now and then until it is clear.
  look_in(look_again_us);
}

}  // namespace korvane::platform::linux_layer

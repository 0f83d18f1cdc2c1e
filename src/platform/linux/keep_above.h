#pragma once
// Keeps an always-on-top window above the ordinary windows that come to cover it on an X server
// where nobody else does: without a window manager that keeps windows above others
// (_NET_WM_STATE_ABOVE), a window mapped or raised later, such as a full-screen video, would
// cover the bar for good. Windows that belong above everything, the override-redirect ones
// (menus, tooltips, notifications, screen lockers and savers), are left above it, and so are the
// program's own windows: it goes just above the highest ordinary window that covers it.
// It acts when the X server tells it that it became covered; while it stays covered (by a window
// of ours or an override-redirect one, above which it does not go), a window may come over it
// without a word from the server, so it looks again every 2 s until it is clear. Nothing runs
// while nothing covers it. It restacks at most once a second, so that it cannot trade places
// endlessly with another program that does the same.
#include <gtk/gtk.h>

namespace korvane::platform::linux_layer {

class KeepAbove {
 public:
  explicit KeepAbove(GtkWindow* window);
  ~KeepAbove();
  KeepAbove(const KeepAbove&) = delete;
  KeepAbove& operator=(const KeepAbove&) = delete;

  void set(bool on);

 private:
  static gboolean on_visibility(GtkWidget*, GdkEvent* event, gpointer self);
  static gboolean on_look_again(gpointer self);
  // Goes above what covers it, as far as it may.
  void look();
  void look_in(gint64 us);
  void cancel_look();

  GtkWindow* window_;
  bool on_ = false;
  bool covered_ = false;
  gint64 last_restack_us_ = 0;
  guint look_again_ = 0;
};

}  // namespace korvane::platform::linux_layer

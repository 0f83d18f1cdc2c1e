#pragma once
// The safety rules that every web view of the shell carries, labelled windows and engine popups
// alike: no permission is granted unless the one grant rule says so, a drop never navigates, a
// local window stays on the embedded pages, a window opens a new one only for a user gesture,
// and no answer is saved as a file (an http(s) download the user asked for goes to the system
// browser instead).
//
// The guard lives as long as its view and is reached through it; everything runs on the main
// thread.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/gobject_ptr.h"

namespace korvane::platform::linux_layer {

struct ViewGuardOptions {
  std::string label;   // the window's label, for the grant rule; empty for an engine popup
  bool local = false;  // only korvane://localhost pages may load
  // Hands a download the user asked for to the system browser.
  std::function<void(const std::string& url)> open_in_browser;
  std::string portal_origin;  // the service origin, whose portal pages may get the microphone
};

class ViewGuard {
 public:
  // Connects the guard's handlers to the view. Call before anything else connects to
  // "decide-policy", so that the guard's refusals come first.
  static void attach(WebKitWebView* view, ViewGuardOptions options);
  // The view's guard; none for a view that has none.
  static ViewGuard* of(WebKitWebView* view);

  // Settings for every view: the engine's popup blocker stays on, so a script opens a window
  // only while it handles a user gesture.
  static GObjectPtr<WebKitSettings> settings();

  // A download the engine began for this view: it was cancelled before it chose a file.
  void download_refused(const std::string& url);

  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;
  ~ViewGuard() = default;

 private:
  using Clock = std::chrono::steady_clock;
  explicit ViewGuard(ViewGuardOptions options) : options_(std::move(options)) {}

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);

  bool decide_navigation(WebKitNavigationAction* action);
  bool decide_response(WebKitResponsePolicyDecision* decision);

  ViewGuardOptions options_;
  std::optional<Clock::time_point> dropped_at_;
  std::optional<Clock::time_point> gesture_at_;  // the last navigation the user started
};

}  // namespace korvane::platform::linux_layer

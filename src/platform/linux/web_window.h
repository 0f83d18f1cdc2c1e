#pragma once
// One labelled window: a GTK toplevel holding a WebKit web view, built from a WindowSpec, with
// the engine's signals turned into the WindowSpec's handlers and the shell's window events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/keep_above.h"
#include "platform/linux/window_policy.h"
#include "platform/shell.h"

namespace korvane::platform::linux_layer {

class WebWindow;

// What a window needs from the shell that owns it. Called on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A script message on the bridge channel; the reply is answered later by the host.
  virtual void bridge_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) = 0;
  // True keeps the window open.
  virtual bool close_requested(WebWindow& window) = 0;
  virtual void window_event(WebWindow& window, const WindowEvent& event) = 0;
  // The toplevel is gone; the host drops the window object after the current dispatch.
  virtual void window_destroyed(WebWindow& window) = 0;
  // An engine window that an allowed new-window request opened; the host closes it at the end.
  virtual void popup_opened(GtkWidget* toplevel) = 0;
};

struct WindowOptions {
  WebKitWebContext* context = nullptr;
  // A local window: its embedded pages get the IPC bridge and it never leaves their origin.
  bool bridged = false;
  // The shell's opener, for downloads the user asked for.
  std::function<void(const std::string& url)> open_in_browser;
  // The service origin, for the grant rule.
  std::string portal_origin;
};

class WebWindow {
 public:
  static Result<std::unique_ptr<WebWindow>> create(WindowSpec spec, const WindowOptions& options,
                                                   WindowHost& host);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  bool bridged() const { return bridged_; }
  const std::string& bridge_token() const { return bridge_token_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool destroyed() const { return destroyed_; }
  // Whether the window has the desktop's focus, as its last focus event said. GTK marks the
  // toplevel focused only after the handlers of that event, which ask already.
  bool focused() const { return focused_; }
  // Whether the WindowSpec asked for the window to be shown once it is built.
  bool initially_visible() const { return spec_.visible; }

  // The URL the web view shows now (the engine's active URI); none before the first load.
  std::optional<std::string> current_uri() const;

  void show();
  void hide();
  void destroy();
  Result<void> navigate(const std::string& url);
  void evaluate(const std::string& script, ScriptCause cause);
  // Above other windows, kept there where no window manager does (KeepAbove).
  void set_always_on_top(bool on_top);
  void set_inner_size(LogicalSize size);
  void set_min_inner_size(std::optional<LogicalSize> size);
  void set_resizable(bool resizable);
  // Hands the window to the window manager to move (no edge) or resize from the edge, while the
  // button of the last press in the window is still down; that press is then spent.
  Result<void> start_move(std::optional<ResizeEdge> edge);

 private:
  WebWindow(WindowSpec spec, const WindowOptions& options, WindowHost& host);
  void build_view(const WindowOptions& options);
  void apply_style();
  void apply_size_constraints();
  void connect_signals();
  void load_content();

  // Engine and toolkit signals.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static void on_title_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_change(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_reload_after_crash(gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey*, gpointer self);

  static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);

  NewWindowAnswer ask_new_window(const std::string& url, bool engine_gesture);
  // The main frame's load has its URI: reported as started, unless the window's handler refused
  // a page of it.
  void report_start();
  // A URL the main frame's load goes to (its first, a redirect's, the one it commits): put to
  // the window's navigation handler once, and the load stopped when the handler refuses it.
  // False once the load is refused.
  bool admit(const std::string& uri);
  WindowEvent event_of(WindowEventKind kind) const;
  void report(const WindowEvent& event);

  std::string label_;
  WindowSpec spec_;
  WindowHost& host_;
  bool bridged_ = false;
  std::string bridge_token_;
  std::function<void(const std::string& url)> open_in_browser_;
  std::string portal_origin_;
  GtkWindow* window_ = nullptr;                  // our own reference
  std::unique_ptr<KeepAbove> keep_above_;        // let go before the window
  WebKitWebView* view_ = nullptr;                // our own reference
  WebKitUserContentManager* content_ = nullptr;  // our own reference
  bool destroyed_ = false;
  bool focused_ = false;
  bool resizable_ = true;
  std::optional<LogicalSize> min_size_;
  LogicalSize inner_size_;
  // A target=_blank click is decided once, as a policy decision; the engine then asks again
  // through "create", which must not ask the handler a second time.
  std::optional<std::string> allowed_new_window_;
  PhysicalPosition last_position_;
  PhysicalSize last_size_;
  bool geometry_known_ = false;
  bool start_pending_ = false;  // a load start waiting for the new page's URI
  bool provisional_ = false;    // the main frame's load has started and not committed yet
  // The window filters its navigations (it has a navigation handler): what the engine said of
  // each before it knew the frame; for the main frame's load the last URL put to the handler and
  // whether it refused one; and the last page it let in, which comes back should a refused page
  // commit all the same.
  RecentNavigations navigations_;
  std::optional<std::string> admitted_in_load_;
  bool load_refused_ = false;
  bool stopped_load_ = false;  // its end is not reported: the page shown stays
  std::optional<std::string> admitted_uri_;
  GestureBudget gestures_;
  std::optional<PointerPress> press_;
  std::optional<std::string> committed_uri_;
  std::optional<std::string> last_uri_;  // kept when a crashed view forgets its own
  CrashReloads crash_reloads_;
  guint reload_source_ = 0;
};

}  // namespace korvane::platform::linux_layer

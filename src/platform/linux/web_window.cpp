#include "platform/linux/web_window.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/linux/engine_popup.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/page_scheme.h"
#include "platform/linux/script_bridge.h"
#include "platform/linux/view_guard.h"
#include "platform/linux/window_geometry.h"

#if KORVANE_TEST_HOOKS
#include "platform/linux/test_trust.h"
#endif

namespace korvane::platform::linux_layer {

namespace {

int whole(double logical) {
  return std::max(1, static_cast<int>(std::lround(logical)));
}

std::string content_url(const WindowContent& content) {
  if (const auto* local = std::get_if<LocalPage>(&content)) return local_page_url(local->path);
  return std::get<RemoteUrl>(content).url;
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

void add_script(WebKitUserContentManager* content, const std::string& source,
                WebKitUserContentInjectedFrames frames, const char* const* allow_list) {
  UserScriptPtr script(webkit_user_script_new(
      source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

void finish_evaluation(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr error(raw);
}

}  // namespace

Result<std::unique_ptr<WebWindow>> WebWindow::create(WindowSpec spec, const WindowOptions& options,
                                                     WindowHost& host) {
  if (spec.label.empty()) return fail("a window needs a label");
  if (!options.context) return fail("no web context");
  std::unique_ptr<WebWindow> window(new WebWindow(std::move(spec), options, host));
  return window;
}

WebWindow::WebWindow(WindowSpec spec, const WindowOptions& options, WindowHost& host)
    : label_(spec.label),
      spec_(std::move(spec)),
      host_(host),
      bridged_(options.bridged),
      open_in_browser_(options.open_in_browser),
      portal_origin_(options.portal_origin),
      resizable_(spec_.resizable),
      min_size_(spec_.min_inner_size),
      inner_size_(spec_.inner_size) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref(window_);
  if (spec_.transparent) {
    // An RGBA visual must be chosen before the window is realized.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  keep_above_ = std::make_unique<KeepAbove>(window_);
  build_view(options);
  apply_style();
  connect_signals();
  load_content();
  gtk_widget_show(GTK_WIDGET(view_));
}

WebWindow::~WebWindow() {
  keep_above_.reset();
  if (reload_source_ != 0) g_source_remove(reload_source_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (bridged_) webkit_user_content_manager_unregister_script_message_handler(content_, bridge_channel);
  g_object_unref(content_);
  g_object_unref(view_);
  g_object_unref(window_);
}

void WebWindow::build_view(const WindowOptions& options) {
  content_ = webkit_user_content_manager_new();
  if (bridged_) {
    bridge_token_ = make_bridge_token();
    // Only the embedded pages' origin gets the bridge; other pages in the window get nothing.
    const std::string local_pattern = page_origin() + "/*";
    const char* const allow_list[] = {local_pattern.c_str(), nullptr};
    add_script(content_, bridge_script(bridge_token_), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, allow_list);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_channel, nullptr);
  }
  for (const auto& source : spec_.init_scripts)
    add_script(content_, source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  for (const auto& source : spec_.frame_scripts)
    add_script(content_, source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);

  auto settings = ViewGuard::settings();
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.context,
                                   "user-content-manager", content_, "settings", settings.get(), nullptr));
  g_object_ref_sink(view_);
  ViewGuard::attach(view_, ViewGuardOptions{label_, bridged_, open_in_browser_, portal_origin_});
  if (spec_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

void WebWindow::apply_style() {
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, whole(inner_size_.width), whole(inner_size_.height));
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_resizable(window_, resizable_);
  apply_size_constraints();
  set_always_on_top(spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec_.skip_taskbar);
  gtk_window_set_focus_on_map(window_, spec_.focused);
  // A window that never takes the focus (the bars at the top of the screen): a click on it
  // leaves the keyboard with the window the user works in.
  gtk_window_set_accept_focus(window_, spec_.accepts_focus);
  // The shadow of a decorated window is the window manager's on X11, and an undecorated window
  // has none, so `shadow` needs nothing here.
  if (spec_.position) {
    move_window(window_, *spec_.position);
  } else if (auto origin = centred_origin(inner_size_)) {
    gtk_window_move(window_, origin->x, origin->y);
  }
  if (spec_.maximized) gtk_window_maximize(window_);
  if (spec_.fullscreen) gtk_window_fullscreen(window_);
}

void WebWindow::apply_size_constraints() {
  if (!resizable_) {
    // A window that cannot be resized takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view_), whole(inner_size_.width), whole(inner_size_.height));
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, GdkWindowHints(0));
    return;
  }
  gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
  if (min_size_) {
    GdkGeometry hints{};
    hints.min_width = whole(min_size_->width);
    hints.min_height = whole(min_size_->height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, GdkWindowHints(0));
  }
}

void WebWindow::connect_signals() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key), this);
#if KORVANE_TEST_HOOKS
  accept_test_certificates(view_);
#endif
  if (bridged_) {
    const std::string signal = std::string("script-message-with-reply-received::") + bridge_channel;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
}

void WebWindow::load_content() {
  webkit_web_view_load_uri(view_, content_url(spec_.content).c_str());
}

std::optional<std::string> WebWindow::current_uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

void WebWindow::show() {
  if (destroyed_) return;
  gtk_widget_show(GTK_WIDGET(window_));
}

void WebWindow::hide() {
  if (destroyed_) return;
  gtk_widget_hide(GTK_WIDGET(window_));
}

void WebWindow::destroy() {
  if (destroyed_) return;
  gtk_widget_destroy(GTK_WIDGET(window_));
}

Result<void> WebWindow::navigate(const std::string& url) {
  if (destroyed_) return fail("the window is gone");
  if (!is_loadable_url(url)) return fail("not a URL: " + url);
  if (bridged_ && !is_local_page_url(url))
    return fail("a local window shows only the embedded pages: " + url);
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

void WebWindow::evaluate(const std::string& script, ScriptCause cause) {
  if (destroyed_) return;
  // The engine runs the application's scripts as a user's gesture. Run for one (a click on a
  // notification, the tray's chats), what the script starts may open one window, as the click
  // itself could have; run by the program on its own, it opens none.
  if (cause == ScriptCause::user_input) gestures_.input();
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, finish_evaluation, nullptr);
}

void WebWindow::set_always_on_top(bool on_top) {
  gtk_window_set_keep_above(window_, on_top);
  keep_above_->set(on_top);
}

void WebWindow::set_inner_size(LogicalSize size) {
  inner_size_ = size;
  if (!resizable_) {
    apply_size_constraints();
    // GTK sizes a window the user may not resize by its content's natural size, which a web
    // view keeps at the page's last size: such a window grows but never shrinks. Pinned by
    // equal minimum and maximum sizes instead, it takes the new size and still cannot be resized.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = whole(size.width);
    hints.min_height = hints.max_height = whole(size.height);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(window_, whole(size.width), whole(size.height));
}

void WebWindow::set_min_inner_size(std::optional<LogicalSize> size) {
  min_size_ = size;
  apply_size_constraints();
}

void WebWindow::set_resizable(bool resizable) {
  if (!resizable) {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    inner_size_ = LogicalSize{double(w), double(h)};
  }
  resizable_ = resizable;
  apply_size_constraints();
  gtk_window_set_resizable(window_, resizable);
}

Result<void> WebWindow::start_move(std::optional<ResizeEdge> edge) {
  if (destroyed_) return fail("the window is gone");
  const auto press = std::exchange(press_, std::nullopt);
  // The press may have ended where the window did not hear it (a grab elsewhere): the server's
  // pointer says whether its button is still down.
  if (!press || !button_held(window_, press->button)) return fail("no mouse button is down in the window");
  if (edge) {
    begin_resize_drag(window_, *edge, *press);
  } else {
    begin_move_drag(window_, *press);
  }
  return {};
}

NewWindowAnswer WebWindow::ask_new_window(const std::string& url, bool engine_gesture) {
  // Only the application opens windows: without its handler there is none, and without an
  // input of the user that has opened nothing yet neither.
  if (!spec_.handlers.on_new_window || !gestures_.spend(engine_gesture)) return NewWindowAnswer::deny;
  return spec_.handlers.on_new_window(url);
}

WindowEvent WebWindow::event_of(WindowEventKind kind) const {
  WindowEvent event;
  event.label = label_;
  event.kind = kind;
  event.scale_factor = window_scale(window_);
  event.position = window_outer_position(window_);
  event.size = window_inner_size(window_);
  return event;
}

void WebWindow::report(const WindowEvent& event) {
  host_.window_event(*this, event);
  if (spec_.handlers.on_window_event) spec_.handlers.on_window_event(event);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!self->spec_.handlers.on_navigation) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string url = request_uri(action);
    if (!is_page_scheme_url(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The engine does not say here whether the main frame navigates or one of its frames. A
    // frame's navigation is the frame's own and goes ahead; the main frame's is put to the
    // handler once the engine shows it is the main frame's (admit), before it commits.
    self->navigations_.add(std::move(url), webkit_navigation_action_is_user_gesture(action));
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!self->spec_.handlers.on_navigation ||
        !webkit_response_policy_decision_is_main_frame_main_resource(response))
      return FALSE;
    // The page commits only after this answer: a load the handler refused, even one whose stop
    // has not reached the engine yet, ends here.
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (self->admit(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url = request_uri(action);
    if (self->ask_new_window(url, webkit_navigation_action_is_user_gesture(action)) ==
        NewWindowAnswer::deny) {
      webkit_policy_decision_ignore(decision);
    } else {
      self->allowed_new_window_ = url;
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  return FALSE;
}

GtkWidget* WebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return nullptr;
  // window.open() comes here without a policy decision; the popup blocker lets only a
  // gesture's through, and this keeps it so whatever the engine's settings say.
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return nullptr;
  const std::string url = request_uri(action);
  NewWindowAnswer answer;
  if (self->allowed_new_window_ && *self->allowed_new_window_ == url) {
    answer = NewWindowAnswer::allow;
  } else {
    answer = self->ask_new_window(url, true);
  }
  self->allowed_new_window_.reset();
  if (answer == NewWindowAnswer::deny) return nullptr;
  // A bridged window's popup may not be related to it: it would run with the bridge.
  const PopupPage page{!self->bridged_, url};
  EnginePopup popup = open_engine_popup(view, page, ViewGuardOptions{"", false, self->open_in_browser_, {}});
  self->host_.popup_opened(popup.window);
  return page.related ? popup.view : nullptr;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  // Only the main frame's loads come here.
  switch (load_event) {
    case WEBKIT_LOAD_STARTED:
      // A load the engine started itself (a link, a script) shows its URI only once it is known
      // to replace the page (a redirect, or its commit); one started through the API shows it at
      // once. The start is reported with the new page's URI, so when the URI still names the
      // last page it waits for the change.
      self->start_pending_ = true;
      self->provisional_ = true;
      self->load_refused_ = false;
      self->admitted_in_load_.reset();
      if (self->current_uri() != self->committed_uri_) {
        (void)self->admit(self->current_uri().value_or(""));
        self->report_start();
      }
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->provisional_ = false;
      (void)self->admit(self->current_uri().value_or(""));
      self->report_start();
      self->committed_uri_ = self->current_uri();
      if (!self->spec_.handlers.on_navigation) break;
      if (self->load_refused_) {
        // A page that commits at once (about:blank) did so before the stop reached it: the page
        // the handler let in last comes back.
        if (self->admitted_uri_) webkit_web_view_load_uri(self->view_, self->admitted_uri_->c_str());
      } else {
        self->admitted_uri_ = self->committed_uri_;
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      self->provisional_ = false;
      // A stopped load ends with the page it meant to replace, which did not load again.
      if (std::exchange(self->stopped_load_, false)) break;
      self->report_start();
      if (self->spec_.handlers.on_page_load)
        self->spec_.handlers.on_page_load(PageLoadPhase::finished, self->current_uri().value_or(""));
      break;
  }
}

void WebWindow::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                         WebKitURIRequest* request, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_ || !self->spec_.handlers.on_navigation) return;
  // The first place where the engine tells the main frame's page from its frames'.
  if (resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  (void)self->admit(uri ? uri : "");
}

void WebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  if (auto uri = self->current_uri()) self->last_uri_ = std::move(uri);
  // Before the commit, a new URI is where the main frame's load is redirected.
  if (self->provisional_ && self->current_uri() != self->committed_uri_)
    (void)self->admit(self->current_uri().value_or(""));
  self->report_start();
}

void WebWindow::report_start() {
  if (!start_pending_) return;
  start_pending_ = false;
  if (load_refused_) return;
  if (spec_.handlers.on_page_load)
    spec_.handlers.on_page_load(PageLoadPhase::started, current_uri().value_or(""));
}

bool WebWindow::admit(const std::string& uri) {
  if (!spec_.handlers.on_navigation) return true;
  if (load_refused_) return false;
  if (admitted_in_load_ == uri) return true;
  const bool gesture = gestures_.spend(navigations_.take(uri));
  if (spec_.handlers.on_navigation(Navigation{uri, gesture})) {
    admitted_in_load_ = uri;
    return true;
  }
  load_refused_ = true;
  stopped_load_ = true;
  // The page shown stays: the new one needs the engine's decision on its answer before it
  // commits, and that decision is refused too.
  webkit_web_view_stop_loading(view_);
  return false;
}

void WebWindow::on_title_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_ || !self->spec_.handlers.on_title) return;
  const char* title = webkit_web_view_get_title(self->view_);
  self->spec_.handlers.on_title(title ? title : "");
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<WebWindow*>(data)->host_.bridge_message(*static_cast<WebWindow*>(data), message, reply);
  return TRUE;
}

gboolean WebWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->gestures_.input();
    self->press_ = PointerPress{event->button, static_cast<int>(event->x_root),
                                static_cast<int>(event->y_root), event->time};
  } else if (event->type == GDK_BUTTON_RELEASE && self->press_ && self->press_->button == event->button) {
    self->press_.reset();
  }
  return FALSE;  // the page gets the event all the same
}

gboolean WebWindow::on_key(GtkWidget*, GdkEventKey*, gpointer data) {
  static_cast<WebWindow*>(data)->gestures_.input();
  return FALSE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return FALSE;
  const bool prevent = self->host_.close_requested(*self);
  if (self->spec_.handlers.on_window_event)
    self->spec_.handlers.on_window_event(self->event_of(WindowEventKind::close_requested));
  return prevent ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  // A window on its way out has the focus no longer, whatever its last focus event said.
  self->focused_ = false;
  self->report(self->event_of(WindowEventKind::destroyed));
  self->destroyed_ = true;
  self->host_.window_destroyed(*self);
}

gboolean WebWindow::on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return FALSE;
  self->focused_ = focus->in;
  WindowEvent event = self->event_of(focus->in ? WindowEventKind::focused : WindowEventKind::unfocused);
  event.focused = focus->in;
  self->report(event);
  return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return FALSE;
  const PhysicalPosition position = window_outer_position(self->window_);
  const PhysicalSize size = window_inner_size(self->window_);
  const bool moved = !self->geometry_known_ || position != self->last_position_;
  const bool resized = !self->geometry_known_ || size != self->last_size_;
  self->geometry_known_ = true;
  self->last_position_ = position;
  self->last_size_ = size;
  if (moved) self->report(self->event_of(WindowEventKind::moved));
  if (resized) self->report(self->event_of(WindowEventKind::resized));
  return FALSE;
}

void WebWindow::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  self->report(self->event_of(WindowEventKind::scale_changed));
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  std::fprintf(stderr, "korvane: the web process of window %s ended (reason %d)\n", self->label_.c_str(),
               static_cast<int>(reason));
  // An ending the shell asked for is not a crash; nor is one during the window's own end.
  if (self->destroyed_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->reload_source_ != 0) return;
  if (!self->crash_reloads_.allow(CrashReloads::Clock::now())) {
    std::fprintf(stderr, "korvane: window %s crashed too often; it is left as it is\n", self->label_.c_str());
    return;
  }
  // Not from inside the engine's own signal.
  self->reload_source_ = g_idle_add(on_reload_after_crash, self);
}

gboolean WebWindow::on_reload_after_crash(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->reload_source_ = 0;
  if (self->destroyed_) return G_SOURCE_REMOVE;
  // A local window goes back to an embedded page; a portal window shows its page again. The
  // view itself has forgotten its URI by now.
  auto uri = self->last_uri_;
  if (!uri || (self->bridged_ && !is_local_page_url(*uri))) uri = content_url(self->spec_.content);
  webkit_web_view_load_uri(self->view_, uri->c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace korvane::platform::linux_layer

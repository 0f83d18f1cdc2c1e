/*
 * Runs the application's windows on the GTK main thread and answers calls from other threads by
 * sending them there through the dispatcher. Handlers are registered first, then build makes the
 * engine and the configured windows, and run_loop runs the setup and blocks until an exit goes
 * through. Window operations find their window by label inside the main-thread job, so the window
 * map needs no lock. Exit requests meet in handle_exit_request, which may ask the application, and
 * quit then records the code and stops the loop. Page messages come in through bridge_message and
 * are answered by a responder that may outlive the call.
 */
#include "platform/linux/gtk_shell.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/linux/page_scheme.h"
#include "platform/linux/process_control.h"
#include "platform/linux/script_bridge.h"
#include "platform/linux/window_geometry.h"

#if KORVANE_TEST_HOOKS
#include <fstream>

#include "util/test_hooks.h"
#endif

namespace korvane::platform::linux_layer {

namespace {

// Feeds all bytes to a loader and then closes it, because data that ends too early may show up as
// an error only at the close. A failed write skips the close, so the error is set by at most one
// of the two calls.
Result<GObjectPtr<GdkPixbuf>> decode_png(const std::string& bytes) {
  auto loader = adopt(gdk_pixbuf_loader_new());
  GError* raw = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                               &raw) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw)) {
    GErrorPtr error(raw);
    return fail("the application icon could not be decoded: " + error_text(error.get()));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("the application icon could not be decoded");
  // The pixbuf belongs to the loader, which is released on return, so the result needs a reference
  // of its own.
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

// A page's call waiting for its answer: the engine's reply and the context of the message.
// The answer is made in that context. Made in a JavaScript context of our own, answers crashed
// the engine's allocator within seconds of a page that calls without pause.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Gives back the two references that bridge_message took, then frees the struct. It is the deleter
// of the shared object, so nothing else may release these members.
void release_pending(PendingReply* pending) {
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

void send_reply(const PendingReply& pending, const Responder::Answer& answer) {
  auto value = adopt(jsc_value_new_string(pending.context, reply_text(answer).c_str()));
  webkit_script_message_reply_return_value(pending.reply, value.get());
}

}  // namespace

// The signals are caught from here on, so that one sent while the program starts waits for
// the loop instead of ending the process.
GtkShell::GtkShell()
    : dispatcher_(MainDispatcher::create()),
      termination_(
          std::make_unique<TerminationSignals>([this](int signal) { terminate_requested(signal); })) {}

// The order matters. The flag makes on_main refuse further work on this thread, the signal
// handling and the dispatcher stop while the members their callbacks use still exist, and only
// then do the windows and popups go. After run_loop much of this has been done already, and the
// repeated steps find empty containers or null pointers.
GtkShell::~GtkShell() {
  loop_ended_ = true;
  termination_.reset();
  dispatcher_->close();
  // The idle callback holds a raw pointer to this shell and must not run after it. bury_destroyed
  // sets the id back to 0, so a source that has already run is not removed again.
  if (bury_source_ != 0) g_source_remove(bury_source_);
  windows_.clear();
  destroyed_windows_.clear();
  close_popups();
  single_instance_.reset();
  // The loop no longer runs to send the windows' removal to the display.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// Runs the job directly on the main thread, where waiting for the loop would block the loop
// itself. From another thread it goes through the dispatcher's call, and the job writes its result
// into a local captured by reference, so this function may not return while the job can still run.
// An empty result means that the job did not run.
template <class T, class F>
Result<T> GtkShell::on_main(F&& job) {
  if (dispatcher_->on_main_thread()) {
    // The test is for an ended loop, not a running one: build and create_window must work before
    // run_loop starts.
    if (loop_ended_) return fail("the shell has stopped");
    return job();
  }
  std::optional<Result<T>> out;
  if (!dispatcher_->call([&] { out.emplace(job()); }) || !out) return fail("the shell has stopped");
  return std::move(*out);
}

// The lookup is part of the main-thread job, so no other queued job can remove the window between
// finding and using it. The job's reference must not be kept after it returns.
template <class T, class F>
Result<T> GtkShell::with_window(const std::string& label, F&& job) {
  return on_main<T>([&]() -> Result<T> {
    WebWindow* window = find(label);
    if (!window) return fail("no window labelled " + label);
    return job(*window);
  });
}

// For operations that report no failure of their own: an error from here means an unknown label or
// a stopped shell.
template <class F>
Result<void> GtkShell::act(const std::string& label, F&& op) {
  return with_window<void>(label, [&](WebWindow& w) -> Result<void> {
    op(w);
    return {};
  });
}

// The pointer is borrowed and for the main thread only. A window that window_destroyed has taken
// out of the map is no longer found, even while its object waits to be freed.
WebWindow* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// --- registrations

Result<void> GtkShell::register_single_instance(const std::string& app_id,
                                                std::function<void()> on_second_instance) {
  return on_main<void>([&]() -> Result<void> {
    if (single_instance_) return fail("the single-instance guard is registered already");
    auto outcome = SingleInstance::acquire(app_id);
    if (!outcome) return std::unexpected(outcome.error());
    if (std::holds_alternative<SingleInstance::HandedOver>(*outcome)) {
      std::fflush(nullptr);
      // std::exit does not unwind the stack, so this call never returns to its caller and no local
      // object is destroyed.
      std::exit(0);
    }
    single_instance_ = std::move(std::get<std::unique_ptr<SingleInstance>>(*outcome));
    single_instance_->watch(std::move(on_second_instance));
    return {};
  });
}

// This handler and the three below are stored without a lock or a hop to the main thread, which
// reads them later. Register them before the loop runs and before other threads use the shell.
void GtkShell::register_invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
}

void GtkShell::register_window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
}

void GtkShell::register_termination_handler(std::function<void()> on_terminate) {
  on_terminate_ = std::move(on_terminate);
}

void GtkShell::register_setup(std::function<Result<void>()> setup) {
  setup_ = std::move(setup);
}

Result<void> GtkShell::build(ShellConfig config) {
  return on_main<void>([&]() -> Result<void> {
    if (built_) return fail("the shell is built already");
    // GLib takes the application name once per process.
    static bool named = false;
    if (!named && !config.product_name.empty()) {
      g_set_application_name(config.product_name.c_str());
      named = true;
    }
    if (!config.default_icon_png.empty()) {
      // An icon that cannot be decoded ends the build before the engine exists and before built_
      // is set.
      auto icon = decode_png(config.default_icon_png);
      if (!icon) return std::unexpected(icon.error());
      gtk_window_set_default_icon(icon->get());
    }
    engine_ = std::make_unique<WebEngine>(config.app_id, std::move(config.page_server));
    bridge_labels_ = std::set<std::string>(config.bridge_labels.begin(), config.bridge_labels.end());
    portal_origin_ = config.portal_origin;
    // Set before the windows are made, because create_window refuses while it is false. If a
    // window then fails, the shell still counts as built and the windows made before it stay.
    built_ = true;
    for (auto& spec : config.windows) {
      // The spec is moved away in the call, and the error text still needs the label.
      std::string label = spec.label;
      if (auto made = create_window(std::move(spec)); !made)
        return fail("the window " + label + " could not be built: " + made.error().message);
    }
    return {};
  });
}

// --- the loop

int GtkShell::run_loop(RunEventHandler on_run_event) {
  if (!dispatcher_->on_main_thread()) {
    std::fprintf(stderr, "korvane: the event loop must run on the main thread\n");
    return 1;
  }
  run_event_handler_ = std::move(on_run_event);
  // Posted rather than called, so that the setup belongs to the loop's work and can itself use the
  // shell's main-thread methods.
  dispatcher_->post([this] { run_setup(); });
  loop_running_ = true;
  // An exit may have been requested before the loop started. gtk_main_quit can't stop a loop that
  // is not running yet, so quit only records that request and the loop is skipped here.
  if (!exit_pending_) gtk_main();
  loop_running_ = false;
  // Set before the windows go, so that their destruction can't count as a new exit request and
  // change the exit code returned below.
  loop_ended_ = true;
  // From now on nobody handles a request to end: the signals end the process again.
  termination_.reset();
  dispatcher_->close();
  windows_.clear();
  destroyed_windows_.clear();
  close_popups();
  // The program still finishes its threads: a new start waits for the lock until it is gone.
  if (single_instance_) single_instance_->stop_listening();
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  return exit_code_;
}

void GtkShell::run_setup() {
  if (!setup_) return;
  Result<void> result;
  try {
    result = setup_();
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (!result) {
    std::fprintf(stderr, "Korvane could not start: %s\n", result.error().message.c_str());
    // Goes straight to quit, so the run event handler is not asked and can't refuse.
    quit(1);
  }
}

// With a termination handler registered, ending is left to that handler: if it returns normally,
// no exit is requested here. Without one, or when it throws, the exit is requested with code 0.
// The explicit code matters, since a request without one could be refused.
void GtkShell::terminate_requested(int signal) {
  if (loop_ended_ || exit_pending_) return;
  std::fprintf(stderr, "korvane: asked to end by signal %d\n", signal);
  if (!on_terminate_) {
    handle_exit_request(0);
    return;
  }
  try {
    on_terminate_();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane: the termination handler failed: %s\n", e.what());
    handle_exit_request(0);
  } catch (...) {
    handle_exit_request(0);
  }
}

void GtkShell::post(std::function<void()> job) {
  dispatcher_->post(std::move(job));
}

void GtkShell::call(std::function<void()> job) {
  dispatcher_->call(std::move(job));
}

bool GtkShell::on_main_thread() const {
  return dispatcher_->on_main_thread();
}

// On the main thread the request is decided before this returns; from another thread it is only
// queued.
void GtkShell::request_exit(std::optional<int> code) {
  if (dispatcher_->on_main_thread()) {
    handle_exit_request(code);
  } else {
    dispatcher_->post([this, code] { handle_exit_request(code); });
  }
}

// Asks the run event handler, then quits unless a refusal counts. With no code, a refusal keeps
// the program running and consent ends it with 0. With code 3, the handler is told but the program
// ends with 3 even if it refuses. A handler that throws counts as consenting.
void GtkShell::handle_exit_request(std::optional<int> code) {
  // The first exit that goes through decides the code.
  if (loop_ended_ || exit_pending_) return;
  bool refused = false;
  if (run_event_handler_) {
    try {
      refused = run_event_handler_(RunEvent{RunEvent::Kind::exit_requested, code});
    } catch (...) {
      refused = false;
    }
  }
  // Only a request without a code may be refused; the restart code never is.
  if (refused && !code) return;
  quit(code.value_or(0));
}

// The first code stays: after quit(1), a later quit(0) changes nothing. Before the loop runs only
// the fields are set, and run_loop reads them.
void GtkShell::quit(int code) {
  if (exit_pending_) return;
  exit_pending_ = true;
  exit_code_ = code;
  if (loop_running_) gtk_main_quit();
}

void GtkShell::restart() {
  auto job = [this] {
    auto exe = executable_file();
    auto args = command_line();
    // The new instance must find the guard free, so it goes before the new process starts.
    single_instance_.reset();
    if (exe && args) {
      if (auto spawned = spawn_detached(*exe, *args); !spawned)
        std::fprintf(stderr, "korvane: restart failed: %s\n", spawned.error().message.c_str());
    } else {
      std::fprintf(stderr, "korvane: restart failed: %s\n",
                   (exe ? args.error() : exe.error()).message.c_str());
    }
    // Reached after a failed start as well, when the guard has already been given up. An exit that
    // is already pending keeps its own code.
    handle_exit_request(restart_exit_code);
  };
  if (dispatcher_->on_main_thread()) {
    job();
  } else {
    dispatcher_->post(job);
  }
}

// --- windows

Result<void> GtkShell::create_window(WindowSpec spec) {
  return on_main<void>([&]() -> Result<void> {
    if (!built_) return fail("the shell is not built yet");
    if (windows_.contains(spec.label)) return fail("a window labelled " + spec.label + " exists already");
    // A copy, because the spec is moved into the window before the label is used as the map key.
    const std::string label = spec.label;
    // Only a window of the embedded pages is local: a bridged label showing a remote page gets
    // neither the bridge nor the local window's rules.
    const bool local = bridge_labels_.contains(label) && std::holds_alternative<LocalPage>(spec.content);
    WindowOptions options{engine_->context(), local,
                          [this](const std::string& url) { (void)open_in_browser(url); }, portal_origin_};
    auto window = WebWindow::create(std::move(spec), options, *this);
    if (!window) return std::unexpected(window.error());
    // Moving the unique_ptr into the map does not move the window itself, so this reference stays
    // valid.
    WebWindow& made = **window;
    // Entered before it is shown, so that code reached from show can already find the window by
    // its label.
    windows_.emplace(label, std::move(*window));
    if (made.initially_visible()) made.show();
    return {};
  });
}

bool GtkShell::has_window(const std::string& label) {
  // A stopped shell answers false here, the same as for an unknown label.
  return on_main<bool>([&]() -> Result<bool> { return find(label) != nullptr; }).value_or(false);
}

std::vector<std::string> GtkShell::window_labels() {
  auto labels = on_main<std::vector<std::string>>([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [label, window] : windows_) out.push_back(label);
    return out;
  });
  return labels.value_or(std::vector<std::string>{});
}

Result<void> GtkShell::show(const std::string& label) {
  return act(label, [](WebWindow& w) { w.show(); });
}

Result<void> GtkShell::hide(const std::string& label) {
  return act(label, [](WebWindow& w) { w.hide(); });
}

Result<void> GtkShell::unminimize(const std::string& label) {
  return act(label, [](WebWindow& w) { gtk_window_deiconify(w.gtk_window()); });
}

Result<void> GtkShell::set_focus(const std::string& label) {
  return act(label, [](WebWindow& w) { focus_window(w.gtk_window()); });
}

Result<void> GtkShell::destroy(const std::string& label) {
  return act(label, [](WebWindow& w) { w.destroy(); });
}

Result<bool> GtkShell::is_visible(const std::string& label) {
  // Reads the widget's own visible flag, so a minimized or covered window still counts as visible.
  return with_window<bool>(
      label, [](WebWindow& w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.gtk_window())); });
}

Result<void> GtkShell::navigate(const std::string& label, const std::string& url) {
  return with_window<void>(label, [&](WebWindow& w) { return w.navigate(url); });
}

Result<std::string> GtkShell::current_url(const std::string& label) {
  return with_window<std::string>(label, [](WebWindow& w) -> Result<std::string> {
    auto uri = w.current_uri();
    if (!uri) return fail("the window shows no page yet");
    return *uri;
  });
}

Result<void> GtkShell::evaluate_script(const std::string& label, const std::string& script,
                                       ScriptCause cause) {
  return act(label, [&](WebWindow& w) { w.evaluate(script, cause); });
}

Result<void> GtkShell::emit(const std::string& label, const std::string& event,
                            const nlohmann::json& payload) {
  return act(label, [&](WebWindow& w) {
    // Events carry application state: only the embedded pages of a bridged window get them.
    auto uri = w.current_uri();
    // A window that may not get the event is skipped without an error, so success does not prove
    // delivery. The address is read for each event because the window may have navigated since the
    // last one.
    if (!w.bridged() || !uri || !is_local_page_url(*uri)) return;
    w.evaluate(emit_script(event, payload), ScriptCause::program);
#if KORVANE_TEST_HOOKS
    // Reached only for events that were passed to the page; each is appended as one line of JSON.
    if (auto file = util::test_hooks::event_log()) {
      std::ofstream out(*file, std::ios::app);
      out << nlohmann::json{{"label", label}, {"event", event}, {"payload", payload}}.dump() << '\n';
    }
#endif
  });
}

Result<void> GtkShell::set_title(const std::string& label, const std::string& title) {
  return act(label, [&](WebWindow& w) { gtk_window_set_title(w.gtk_window(), title.c_str()); });
}

// --- geometry and style

Result<PhysicalSize> GtkShell::inner_size(const std::string& label) {
  return with_window<PhysicalSize>(
      label, [](WebWindow& w) -> Result<PhysicalSize> { return window_inner_size(w.gtk_window()); });
}

Result<PhysicalSize> GtkShell::outer_size(const std::string& label) {
  return with_window<PhysicalSize>(
      label, [](WebWindow& w) -> Result<PhysicalSize> { return window_outer_size(w.gtk_window()); });
}

Result<PhysicalPosition> GtkShell::outer_position(const std::string& label) {
  return with_window<PhysicalPosition>(
      label, [](WebWindow& w) -> Result<PhysicalPosition> { return window_outer_position(w.gtk_window()); });
}

Result<void> GtkShell::set_position(const std::string& label, PhysicalPosition position) {
  return act(label, [&](WebWindow& w) { move_window(w.gtk_window(), position); });
}

// Takes a logical size while inner_size answers with a physical one, so a size read there must be
// converted before it is set here.
Result<void> GtkShell::set_inner_size(const std::string& label, LogicalSize size) {
  return act(label, [&](WebWindow& w) { w.set_inner_size(size); });
}

Result<void> GtkShell::set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) {
  return act(label, [&](WebWindow& w) { w.set_min_inner_size(size); });
}

Result<void> GtkShell::set_resizable(const std::string& label, bool resizable) {
  return act(label, [&](WebWindow& w) { w.set_resizable(resizable); });
}

Result<void> GtkShell::set_always_on_top(const std::string& label, bool on_top) {
  return act(label, [&](WebWindow& w) { w.set_always_on_top(on_top); });
}

Result<void> GtkShell::set_maximized(const std::string& label, bool maximized) {
  // These calls, like the fullscreen ones below, only ask the window manager, which acts later and
  // may decline. Success does not mean that the state has changed.
  return act(label, [&](WebWindow& w) {
    if (maximized) {
      gtk_window_maximize(w.gtk_window());
    } else {
      gtk_window_unmaximize(w.gtk_window());
    }
  });
}

Result<void> GtkShell::set_fullscreen(const std::string& label, bool fullscreen) {
  return act(label, [&](WebWindow& w) {
    if (fullscreen) {
      gtk_window_fullscreen(w.gtk_window());
    } else {
      gtk_window_unfullscreen(w.gtk_window());
    }
  });
}

Result<bool> GtkShell::is_focused(const std::string& label) {
  return with_window<bool>(label, [](WebWindow& w) -> Result<bool> { return w.focused(); });
}

Result<double> GtkShell::scale_factor(const std::string& label) {
  return with_window<double>(label,
                             [](WebWindow& w) -> Result<double> { return window_scale(w.gtk_window()); });
}

Result<std::optional<Monitor>> GtkShell::current_monitor(const std::string& label) {
  return with_window<std::optional<Monitor>>(
      label, [](WebWindow& w) -> Result<std::optional<Monitor>> { return window_monitor(w.gtk_window()); });
}

std::vector<Monitor> GtkShell::monitors() {
  return on_main<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> { return list_monitors(); })
      .value_or(std::vector<Monitor>{});
}

std::optional<Monitor> GtkShell::primary_monitor() {
  // No value means either that no primary monitor was found or that the shell has stopped.
  return on_main<std::optional<Monitor>>(
             []() -> Result<std::optional<Monitor>> { return primary_of(list_monitors()); })
      .value_or(std::nullopt);
}

Result<void> GtkShell::set_shape(const std::string& label, const WindowShape& shape) {
  return act(label, [&](WebWindow& w) { shape_window(w.gtk_window(), shape); });
}

Result<void> GtkShell::start_drag(const std::string& label) {
  // No edge asks for a move of the whole window; start_resize_drag passes an edge to the same
  // method.
  return with_window<void>(label, [](WebWindow& w) { return w.start_move(std::nullopt); });
}

Result<void> GtkShell::start_resize_drag(const std::string& label, ResizeEdge edge) {
  return with_window<void>(label, [&](WebWindow& w) { return w.start_move(edge); });
}

// --- process

std::expected<void, std::string> GtkShell::open_in_browser(const std::string& url) {
  if (!is_browser_url(url)) return launch_browser(url);  // the refusal text, without a launch
  // Two results are nested: the outer one fails when the shell has stopped, the inner one is the
  // launch's own outcome. Both become a plain text error for the caller.
  auto launched = on_main<std::expected<void, std::string>>(
      [&]() -> Result<std::expected<void, std::string>> { return launch_browser(url); });
  if (!launched) return std::unexpected(launched.error().message);
  return *launched;
}

Result<std::filesystem::path> GtkShell::resource_dir() {
  // The resources are looked for beside the executable. No shell state is used, so this needs no
  // hop to the main thread.
  auto exe = executable_file();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path();
}

Result<std::filesystem::path> GtkShell::executable_path() {
  return executable_file();
}

// --- window host

void GtkShell::bridge_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The answer's last holder may be a worker thread; the reply is let go on the main thread.
  auto pending =
      share_main_thread_object(dispatcher_,
                               new PendingReply{webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
                               release_pending);
  // Held weakly, since the application may keep a responder for as long as it likes; an answer
  // that finds no dispatcher is dropped.
  std::weak_ptr<MainDispatcher> dispatcher = dispatcher_;
  // The answer may come from any thread; the page hears it on the main thread.
  Responder responder([dispatcher, pending](Responder::Answer answer) {
    auto deliver = [pending, answer = std::move(answer)] { send_reply(*pending, answer); };
    auto main = dispatcher.lock();
    if (!main) return;
    if (main->on_main_thread()) {
      // run_loop closes the dispatcher before it drops the windows, so an answer given during that
      // teardown is not sent to a page that is going away.
      if (!main->closed()) deliver();
    } else {
      main->post(std::move(deliver));
    }
  });

  auto uri = window.current_uri();
  // Checked for every message, because a bridged window can navigate away from the embedded pages.
  // All these cases get the same error, and the message text is not read before they pass.
  if (window.destroyed() || !jsc_value_is_string(message) || !uri || !is_local_page_url(*uri)) {
    responder.reject(refused_message_error);
    return;
  }
  GCharPtr text(jsc_value_to_string(message));
  auto parsed = parse_bridge_message(text ? text.get() : "", window.bridge_token());
  if (!parsed) {
    responder.reject(parsed.error());
    return;
  }
  // The call carries a copy of the responder, so the handler may return true and answer later. The
  // name is copied, not moved, because the error for an unhandled command still needs it.
  InvokeCall call{parsed->name, std::move(parsed->args), window.label(), uri, responder};
  bool handled = false;
  if (invoke_handler_) {
    try {
      handled = invoke_handler_(call);
    } catch (const std::exception& e) {
      responder.reject(e.what());
      return;
    }
  }
  // Also reached when no handler is registered. A handler that returns true has taken over the
  // duty to answer.
  if (!handled) responder.reject(unknown_command_error(parsed->name));
}

// The handler's return value goes back to the window unchanged, and without a handler the answer
// is false. The geometry is read now, while the GTK window still exists.
bool GtkShell::close_requested(WebWindow& window) {
  if (!window_event_handler_) return false;
  WindowEvent event;
  event.label = window.label();
  event.kind = WindowEventKind::close_requested;
  event.position = window_outer_position(window.gtk_window());
  event.size = window_inner_size(window.gtk_window());
  event.scale_factor = window_scale(window.gtk_window());
  return window_event_handler_(event);
}

void GtkShell::window_event(WebWindow&, const WindowEvent& event) {
  if (window_event_handler_) window_event_handler_(event);
}

void GtkShell::window_destroyed(WebWindow& window) {
  auto it = windows_.find(window.label());
  // The label alone is not enough: after "main" is removed, a new "main" may take its place, and a
  // late call from the old window must not remove the new one. A second call for the same window
  // does nothing.
  if (it == windows_.end() || it->second.get() != &window) return;
  // The window's own signal handler may still be on the stack: drop the object later.
  destroyed_windows_.push_back(std::move(it->second));
  windows_.erase(it);
  // One idle callback serves all windows destroyed before it runs: three in a row are queued
  // together and freed by a single clear.
  if (bury_source_ == 0) {
    bury_source_ = g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->bury_destroyed();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // GTK does not end the program when its last window goes; the application may refuse.
  if (windows_.empty() && loop_running_ && !loop_ended_) handle_exit_request(std::nullopt);
}

// The list holds plain pointers that own nothing. The "destroy" handler takes a popup out when its
// page or the user closes it, so close_popups never meets a dead widget.
void GtkShell::popup_opened(GtkWidget* toplevel) {
  popups_.push_back(toplevel);
  g_signal_connect(toplevel, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                     auto& popups = static_cast<GtkShell*>(self)->popups_;
                     std::erase(popups, gone);
                   }),
                   this);
}

// The list is swapped out and the handlers are disconnected before each destroy, so that
// destroying a popup can't change a list being walked or call back into this shell.
void GtkShell::close_popups() {
  std::vector<GtkWidget*> open;
  open.swap(popups_);
  for (GtkWidget* popup : open) {
    g_signal_handlers_disconnect_by_data(popup, this);
    gtk_widget_destroy(popup);
  }
}

void GtkShell::bury_destroyed() {
  // Cleared first: the source ends when its callback returns, and the destructor must not remove
  // it by an id that is no longer valid.
  bury_source_ = 0;
  destroyed_windows_.clear();
}

}  // namespace korvane::platform::linux_layer

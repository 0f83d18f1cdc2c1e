/*
 * Keeps windows as plain records and plays both sides of a desktop shell: the calls an application
 * makes, and the events, page calls and exit requests that a test sends back. A typical window
 * call takes the lock, logs itself with record, which may hand back a scripted failure, then finds
 * the window and reads or changes it. Window events are captured with their handlers under the
 * lock and delivered after its release, so a handler may call the shell again. Windows can be
 * created once build has run; run_loop then runs the registered setup and the test's loop body.
 */
#include "platform/fake/fake_shell.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/url.h"

namespace korvane::platform::fake {

namespace {

std::string content_url(const WindowContent& content) {
  if (auto* page = std::get_if<LocalPage>(&content)) return "korvane://localhost" + page->path;
  return std::get<RemoteUrl>(content).url;
}

// The URL as a browser engine shows it once it has it: parsed and serialized by the WHATWG rules.
std::string shown_url(const std::string& text) {
  // Text that does not parse is kept unchanged, so this conversion cannot fail a window's
  // creation.
  auto url = util::parse_url(text);
  return url ? url->href() : text;
}

// Compares the parsed scheme and host rather than a text prefix, so a longer host that merely
// begins with "localhost" does not match.
bool is_local_page(const std::string& text) {
  auto url = util::parse_url(text);
  return url && url->scheme() == "korvane" && url->host() == "localhost";
}

// Adding 0.5 and truncating rounds positive sizes to the nearest whole pixel, and the floor of 1
// keeps a window from vanishing: 100.5 gives 101, 0.2 gives 1.
int32_t whole(double logical) {
  return std::max(1, static_cast<int32_t>(logical + 0.5));
}

}  // namespace

// One primary monitor at factor 1.0 exists from the start, so scaling and centring work before a
// test calls set_monitors.
FakeShell::FakeShell() {
  monitors_.push_back(Monitor{"fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
}

// Call with the lock held and drop the pointer before releasing it, because destroy erases the
// entry it points to.
FakeShell::Window* FakeShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Copies the window's state and both handlers, so delivery needs neither the lock nor the window.
// Call it after changing a field the event should show, but before erasing the window.
FakeShell::Raised FakeShell::raise(const Window& window, WindowEventKind kind) const {
  Raised r;
  r.event.label = window.spec.label;
  r.event.kind = kind;
  r.event.focused = window.focused;
  r.event.position = window.position;
  r.event.size = window.inner;
  r.app = window_event_handler_;
  r.own = window.spec.handlers.on_window_event;
  return r;
}

// The application's handler first, then the window's own, as the real shell reports them.
void FakeShell::deliver(const std::vector<Raised>& raised) {
  // The handlers are copies, so a window destroyed by an earlier handler does not disturb the rest
  // of the list.
  for (const auto& r : raised) {
    if (r.app) r.app(r.event);
    if (r.own) r.own(r.event);
  }
}

PhysicalSize FakeShell::clamped(const Window& window, PhysicalSize size) const {
  // The minimum binds resizable windows only; a fixed-size window keeps the size asked for,
  // however small.
  if (!window.spec.resizable || !window.spec.min_inner_size) return size;
  // The minimum is logical and is scaled first: a minimum of 400 by 200 at factor 1.5 is 600 by
  // 300, so 500 by 450 becomes 600 by 450.
  return {std::max(size.width, whole(window.spec.min_inner_size->width * scale())),
          std::max(size.height, whole(window.spec.min_inner_size->height * scale()))};
}

// Every window is on the primary monitor, so logical sizes scale by its factor.
double FakeShell::scale() const {
  auto m = primary();
  return m ? m->scale_factor : 1.0;
}

PhysicalSize FakeShell::physical(LogicalSize size) const {
  return {whole(size.width * scale()), whole(size.height * scale())};
}

// The common path for changes that may fail or raise events. `change` runs under the lock and
// queues its events in `raised` instead of calling handlers itself.
Result<void> FakeShell::change_window(const char* op, const std::string& label, const Change& change) {
  std::vector<Raised> raised;
  {
    auto held = lock();
    if (auto e = record(held, op, label)) return std::unexpected(*e);
    Window* w = find(label);
    if (!w) return fail("no window labelled " + label);
    // An error from the change returns before deliver, so a refused call raises no event.
    if (auto done = change(*w, raised); !done) return done;
  }
  deliver(raised);
  return {};
}

// A shorter form of change_window for edits that cannot fail once the window is found and that
// raise no event.
Result<void> FakeShell::edit(const char* op, const std::string& label,
                             const std::function<void(Window&)>& edit) {
  return change_window(op, label, [&](Window& w, auto&) -> Result<void> {
    edit(w);
    return {};
  });
}

// The reading counterpart of change_window: the query runs under the lock on a const window, and
// its answer is returned by value.
template <class T>
Result<T> FakeShell::query_window(const char* op, const std::string& label, const Query<T>& query) {
  auto held = lock();
  if (auto e = record(held, op, label)) return std::unexpected(*e);
  const Window* w = find(label);
  if (!w) return fail("no window labelled " + label);
  return query(*w);
}

// --- registrations

Result<void> FakeShell::register_single_instance(const std::string& app_id, std::function<void()> on_second) {
  auto held = lock();
  if (auto e = record(held, "register_single_instance", app_id)) return std::unexpected(*e);
  // A scripted failure returns above, leaving the earlier callback in place.
  // deliver_second_instance runs the one stored here.
  on_second_instance_ = std::move(on_second);
  return {};
}

void FakeShell::register_invoke_handler(InvokeHandler handler) {
  keep("register_invoke_handler", invoke_handler_, std::move(handler));
}

void FakeShell::register_window_event_handler(WindowEventHandler handler) {
  keep("register_window_event_handler", window_event_handler_, std::move(handler));
}

void FakeShell::register_termination_handler(std::function<void()> on_terminate) {
  keep("register_termination_handler", on_terminate_, std::move(on_terminate));
}

void FakeShell::register_setup(std::function<Result<void>()> setup) {
  keep("register_setup", setup_, std::move(setup));
}

Result<void> FakeShell::build(ShellConfig config) {
  auto held = lock();
  if (auto e = record(held, "build")) return std::unexpected(*e);
  if (built_) return fail("the shell is built already");
  // config_ and built_ must both be set before the loop: create_locked refuses while built_ is
  // false and reads the bridge labels from config_.
  config_ = std::move(config);
  built_ = true;
  for (const auto& spec : config_.windows) {
    Result<void> made;
    // The configured windows are logged as "create_window" too, so a failure scripted for that
    // call can hit one of them.
    if (auto e = record(held, "create_window", spec.label)) {
      made = std::unexpected(*e);
    } else {
      made = create_locked(held, spec);
    }
    // The first failure stops the build. Windows made before it stay, and built_ remains true, so
    // a second build is refused.
    if (!made) return fail("the window " + spec.label + " could not be built: " + made.error().message);
  }
  return {};
}

int FakeShell::run_loop(RunEventHandler on_run_event) {
  std::function<Result<void>()> setup;
  std::function<void()> body;
  {
    // The callbacks are copied under the lock and run after it is released, since both may call
    // the shell.
    auto held = lock();
    record(held, "run_loop");
    run_event_handler_ = std::move(on_run_event);
    setup = setup_;
    body = loop_body_;
  }
  if (setup) {
    // A failed setup gives exit code 1 and skips the loop body; otherwise the result is 0.
    if (auto r = setup(); !r) return 1;
  }
  if (body) body();
  return 0;
}

// --- main thread

void FakeShell::post(std::function<void()> job) {
  {
    auto held = lock();
    record(held, "post");
  }
  main_.post(std::move(job));
}

void FakeShell::call(std::function<void()> job) {
  {
    // The lock covers the log entry only. It is gone before main_ gets the job, so a job that uses
    // the shell does not run under it.
    auto held = lock();
    record(held, "call");
  }
  main_.call(job);
}

bool FakeShell::on_main_thread() const {
  return main_.on_main_thread();
}

size_t FakeShell::run_posted() {
  return main_.run_posted();
}

// --- windows

Result<void> FakeShell::create_locked(const Lock&, WindowSpec spec) {
  // The caller holds the lock and has logged the call. The three refusals come before any change,
  // so a failed creation leaves no trace in the window list.
  if (!built_) return fail("the shell is not built yet");
  if (spec.label.empty()) return fail("a window needs a label");
  if (find(spec.label)) return fail("a window labelled " + spec.label + " exists already");
  Window w;
  const auto& bridged = config_.bridge_labels;
  // Both conditions are needed: a listed label whose content is a remote URL is not bridged. This
  // is settled here once, and later navigation does not alter it.
  w.bridged = std::holds_alternative<LocalPage>(spec.content) &&
              std::find(bridged.begin(), bridged.end(), spec.label) != bridged.end();
  w.visible = spec.visible;
  w.url = shown_url(content_url(spec.content));
  w.spec = std::move(spec);
  // Must follow the move of the spec into w, because clamped reads the minimum and resizable flag
  // from there.
  w.inner = clamped(w, physical(w.spec.inner_size));
  if (w.spec.position) {
    w.position = *w.spec.position;
  } else {
    // Centred on the primary monitor's work area.
    if (auto monitor = primary()) {
      // An 800 by 600 window in a work area of 1920 by 1040 at 0,0 lands at 560,220. A window
      // larger than the area gets an offset before its edge: 2000 wide gives x -40.
      const Rect& work = monitor->work_area;
      w.position = {work.x + (work.width - w.inner.width) / 2, work.y + (work.height - w.inner.height) / 2};
    }
  }
  // Copied because w is moved into the map on the next line, while the order list still needs the
  // label.
  const std::string label = w.spec.label;
  windows_.emplace(label, std::move(w));
  window_order_.push_back(label);
  return {};
}

Result<void> FakeShell::create_window(WindowSpec spec) {
  auto held = lock();
  if (auto e = record(held, "create_window", spec.label)) return std::unexpected(*e);
  return create_locked(held, std::move(spec));
}

bool FakeShell::has_window(const std::string& label) {
  auto held = lock();
  record(held, "has_window", label);
  return find(label) != nullptr;
}

std::vector<std::string> FakeShell::window_labels() {
  auto held = lock();
  record(held, "window_labels");
  // Labels come back in creation order, which window_order_ keeps apart from the map.
  return window_order_;
}

Result<void> FakeShell::show(const std::string& label) {
  return edit("show", label, [](Window& w) { w.visible = true; });
}

Result<void> FakeShell::hide(const std::string& label) {
  return edit("hide", label, [](Window& w) { w.visible = false; });
}

Result<void> FakeShell::unminimize(const std::string& label) {
  return edit("unminimize", label, [](Window& w) { w.minimized = false; });
}

Result<void> FakeShell::set_focus(const std::string& label) {
  auto held = lock();
  if (auto e = record(held, "set_focus", label)) return std::unexpected(*e);
  Window* target = find(label);
  if (!target) return fail("no window labelled " + label);
  // Focus is cleared everywhere first so that one window at most holds it. No focus events are
  // raised here; move_focus is the method that reports them.
  for (auto& [l, w] : windows_) w.focused = false;
  // As a desktop presents a window: restored, shown and focused.
  target->focused = true;
  target->visible = true;
  target->minimized = false;
  return {};
}

Result<void> FakeShell::destroy(const std::string& label) {
  std::vector<Raised> raised;
  {
    auto held = lock();
    if (auto e = record(held, "destroy", label)) return std::unexpected(*e);
    Window* w = find(label);
    if (!w) return fail("no window labelled " + label);
    // Captured before the erase, which frees the window and its own handler. By the time the
    // handlers run, the label is already gone and may be created again.
    raised.push_back(raise(*w, WindowEventKind::destroyed));
    windows_.erase(label);
    std::erase(window_order_, label);
    // Otherwise a later window with the same label would start with its URL unavailable.
    url_unavailable_.erase(label);
  }
  deliver(raised);
  return {};
}

Result<bool> FakeShell::is_visible(const std::string& label) {
  return query_window<bool>("is_visible", label, [](const Window& w) -> Result<bool> { return w.visible; });
}

Result<void> FakeShell::navigate(const std::string& label, const std::string& url) {
  return change_window("navigate", label, [&](Window& w, auto&) -> Result<void> {
    // Both checks precede the assignment, so a refused navigation leaves the old URL. The
    // on_navigation handler is not asked here; deliver_navigation does that.
    if (!util::parse_url(url)) return fail("not a URL: " + url);
    if (w.bridged && !is_local_page(url)) return fail("a local window shows only the embedded pages: " + url);
    w.url = shown_url(url);
    return {};
  });
}

Result<std::string> FakeShell::current_url(const std::string& label) {
  return query_window<std::string>("current_url", label, [&](const Window& w) -> Result<std::string> {
    if (url_unavailable_.contains(label)) return fail("the window shows no page yet");
    return w.url;
  });
}

Result<void> FakeShell::evaluate_script(const std::string& label, const std::string& script,
                                        ScriptCause cause) {
  return edit("evaluate_script", label, [&](Window& w) {
    // Nothing is run. The script and its cause go into two lists that stay in step, so the same
    // index in both describes one call.
    w.evaluated.push_back(script);
    w.evaluated_causes.push_back(cause);
  });
}

Result<void> FakeShell::emit(const std::string& label, const std::string& event,
                             const nlohmann::json& payload) {
  auto held = lock();
  if (auto e = record(held, "emit", label + "/" + event)) return std::unexpected(*e);
  Window* w = find(label);
  if (!w) return fail("no window labelled " + label);
  // Events carry application state: only the embedded pages of a bridged window hear them.
  if (w->bridged && is_local_page(w->url)) w->emitted.emplace_back(event, payload);
  return {};
}

Result<void> FakeShell::set_title(const std::string& label, const std::string& title) {
  return edit("set_title", label, [&](Window& w) { w.spec.title = title; });
}

// --- geometry and style: without a window manager the frame is the window itself

Result<PhysicalSize> FakeShell::inner_size(const std::string& label) {
  return query_window<PhysicalSize>("inner_size", label,
                                    [](const Window& w) -> Result<PhysicalSize> { return w.inner; });
}

Result<PhysicalSize> FakeShell::outer_size(const std::string& label) {
  return query_window<PhysicalSize>("outer_size", label,
                                    [](const Window& w) -> Result<PhysicalSize> { return w.inner; });
}

Result<PhysicalPosition> FakeShell::outer_position(const std::string& label) {
  return query_window<PhysicalPosition>(
      "outer_position", label, [](const Window& w) -> Result<PhysicalPosition> { return w.position; });
}

Result<void> FakeShell::set_position(const std::string& label, PhysicalPosition position) {
  return change_window("set_position", label, [&](Window& w, std::vector<Raised>& raised) -> Result<void> {
    // Setting the position it already has raises nothing. Otherwise the field is assigned before
    // raise, so the event carries the new position.
    if (w.position == position) return {};
    w.position = position;
    raised.push_back(raise(w, WindowEventKind::moved));
    return {};
  });
}

Result<void> FakeShell::set_inner_size(const std::string& label, LogicalSize size) {
  return change_window("set_inner_size", label, [&](Window& w, std::vector<Raised>& raised) -> Result<void> {
    // Compared after scaling and clamping, so asking for less than the minimum when the window is
    // already at it raises no resized event.
    const PhysicalSize next = clamped(w, physical(size));
    if (next == w.inner) return {};
    w.inner = next;
    raised.push_back(raise(w, WindowEventKind::resized));
    return {};
  });
}

Result<void> FakeShell::set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) {
  return change_window("set_min_inner_size", label,
                       [&](Window& w, std::vector<Raised>& raised) -> Result<void> {
                         w.spec.min_inner_size = size;
                         // A higher minimum grows the window at once; lowering or removing it
                         // leaves the size as it is, because clamped does not shrink.
                         const PhysicalSize next = clamped(w, w.inner);
                         if (next == w.inner) return {};
                         w.inner = next;
                         raised.push_back(raise(w, WindowEventKind::resized));
                         return {};
                       });
}

Result<void> FakeShell::set_resizable(const std::string& label, bool resizable) {
  // The current size is not clamped again here; a minimum starts to count at the next sizing call.
  return edit("set_resizable", label, [&](Window& w) { w.spec.resizable = resizable; });
}

Result<void> FakeShell::set_always_on_top(const std::string& label, bool on_top) {
  return edit("set_always_on_top", label, [&](Window& w) { w.spec.always_on_top = on_top; });
}

Result<void> FakeShell::set_maximized(const std::string& label, bool maximized) {
  // Sets the flag alone: size and position stay and no event is raised.
  return edit("set_maximized", label, [&](Window& w) { w.spec.maximized = maximized; });
}

Result<void> FakeShell::set_fullscreen(const std::string& label, bool fullscreen) {
  return edit("set_fullscreen", label, [&](Window& w) { w.spec.fullscreen = fullscreen; });
}

Result<bool> FakeShell::is_focused(const std::string& label) {
  return query_window<bool>("is_focused", label, [](const Window& w) -> Result<bool> { return w.focused; });
}

Result<double> FakeShell::scale_factor(const std::string& label) {
  // The label must exist although the answer is the same for each window.
  return query_window<double>("scale_factor", label,
                              [&](const Window&) -> Result<double> { return scale(); });
}

Result<std::optional<Monitor>> FakeShell::current_monitor(const std::string& label) {
  return query_window<std::optional<Monitor>>(
      "current_monitor", label, [&](const Window&) -> Result<std::optional<Monitor>> { return primary(); });
}

std::vector<Monitor> FakeShell::monitors() {
  auto held = lock();
  record(held, "monitors");
  return monitors_;
}

std::optional<Monitor> FakeShell::primary_monitor() {
  auto held = lock();
  record(held, "primary_monitor");
  return primary();
}

// Takes no lock, because callers such as scale() run with it held. The first monitor marked
// primary wins, then the first in the list, and an empty list gives nullopt.
std::optional<Monitor> FakeShell::primary() const {
  for (const auto& m : monitors_)
    if (m.primary) return m;
  if (!monitors_.empty()) return monitors_.front();
  return std::nullopt;
}

Result<void> FakeShell::set_shape(const std::string& label, const WindowShape& shape) {
  return edit("set_shape", label, [&](Window& w) { w.shape = shape; });
}

Result<void> FakeShell::start_drag(const std::string& label) {
  return change_window("start_drag", label, [](Window& w, std::vector<Raised>&) -> Result<void> {
    // The exchange uses up the press, so one press_button allows one drag, whether a move or a
    // resize; a second start fails until the button is pressed again.
    if (!std::exchange(w.button_down, false)) return fail("no mouse button is down in the window");
    ++w.move_drags;
    return {};
  });
}

Result<void> FakeShell::start_resize_drag(const std::string& label, ResizeEdge edge) {
  return change_window("start_resize_drag", label, [&](Window& w, std::vector<Raised>&) -> Result<void> {
    if (!std::exchange(w.button_down, false)) return fail("no mouse button is down in the window");
    w.resize_drags.push_back(edge);
    return {};
  });
}

// --- process

void FakeShell::request_exit(std::optional<int> code) {
  auto held = lock();
  // Only recorded; the run event handler is not asked. A missing code is logged as an empty
  // string, which sets it apart from "0".
  record(held, "request_exit", code ? std::to_string(*code) : std::string());
  exit_requests_.push_back(code);
}

void FakeShell::restart() {
  auto held = lock();
  record(held, "restart");
  ++restarts_;
}

std::expected<void, std::string> FakeShell::open_in_browser(const std::string& url) {
  auto held = lock();
  if (auto e = record(held, "open_in_browser", url)) return std::unexpected(e->message);
  // A standing error, unlike the one scripted through record: it refuses calls until it is
  // cleared. Refused URLs are logged but do not reach opened_urls_.
  if (browser_error_) return std::unexpected(*browser_error_);
  opened_urls_.push_back(url);
  return {};
}

Result<std::filesystem::path> FakeShell::resource_dir() {
  auto held = lock();
  if (auto e = record(held, "resource_dir")) return std::unexpected(*e);
  if (!resource_dir_) return fail("resource folder unknown");
  return *resource_dir_;
}

Result<std::filesystem::path> FakeShell::executable_path() {
  auto held = lock();
  if (auto e = record(held, "executable_path")) return std::unexpected(*e);
  if (!executable_path_) return fail("executable path unknown");
  return *executable_path_;
}

// --- what the core did

std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
  // Returns a copy, so a test can inspect it while the real window changes or is destroyed.
  auto held = lock();
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::opened_urls() const {
  return taken(opened_urls_);
}

std::vector<std::optional<int>> FakeShell::exit_requests() const {
  return taken(exit_requests_);
}

int FakeShell::restarts() const {
  return taken(restarts_);
}

ShellConfig FakeShell::config() const {
  return taken(config_);
}

// --- scripting

void FakeShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
  keep(nullptr, resource_dir_, std::move(dir));
}

void FakeShell::set_executable_path(std::optional<std::filesystem::path> path) {
  keep(nullptr, executable_path_, std::move(path));
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  // Existing windows are not moved or resized; the new list affects later scaling, centring and
  // monitor queries.
  keep(nullptr, monitors_, std::move(monitors));
}

void FakeShell::set_open_in_browser_error(std::optional<std::string> error) {
  keep(nullptr, browser_error_, std::move(error));
}

void FakeShell::set_url_unavailable(const std::string& label, bool unavailable) {
  // The label need not name a window yet, so a test can script this before the window is created.
  auto held = lock();
  if (unavailable) {
    url_unavailable_.insert(label);
  } else {
    url_unavailable_.erase(label);
  }
}

void FakeShell::set_url(const std::string& label, const std::string& url) {
  auto held = lock();
  // An unknown label is ignored. There is no bridged check as in navigate, so a test can put a
  // bridged window on a foreign page and see what emit then withholds.
  if (Window* w = find(label)) w->url = shown_url(url);
}

void FakeShell::set_loop_body(std::function<void()> body) {
  auto held = lock();
  loop_body_ = std::move(body);
}

// --- the other side

std::shared_ptr<InvokeOutcome> FakeShell::invoke(const std::string& label, const std::string& name,
                                                 nlohmann::json args, std::optional<std::string> url) {
  InvokeHandler handler;
  {
    auto held = lock();
    handler = invoke_handler_;
    // A URL passed in wins. Otherwise the window's current one is used, and it stays empty if the
    // window is missing or its URL is marked unavailable.
    if (!url) {
      Window* w = find(label);
      if (w && !url_unavailable_.contains(label)) url = w->url;
    }
  }
  return deliver_invoke(handler, InvokeCall{name, std::move(args), label, std::move(url), {}});
}

bool FakeShell::deliver_navigation(const std::string& label, const std::string& url, bool user_gesture) {
  auto h = window_handler(label, &WindowHandlers::on_navigation);
  // Without a handler the navigation is allowed. The handler gets the URL text as given, and the
  // window still shows its old page until set_url runs below.
  const bool allow = !h || h(Navigation{url, user_gesture});
  if (allow) set_url(label, url);
  return allow;
}

NewWindowAnswer FakeShell::deliver_new_window(const std::string& label, const std::string& url) {
  // Only the application opens windows: without its handler there is none.
  auto h = window_handler(label, &WindowHandlers::on_new_window);
  return h ? h(url) : NewWindowAnswer::deny;
}

void FakeShell::deliver_page_load(const std::string& label, PageLoadPhase phase, const std::string& url) {
  if (auto h = window_handler(label, &WindowHandlers::on_page_load)) h(phase, url);
}

void FakeShell::deliver_title(const std::string& label, const std::string& title) {
  if (auto h = window_handler(label, &WindowHandlers::on_title)) h(title);
}

bool FakeShell::deliver_close_request(const std::string& label) {
  Raised request;
  {
    auto held = lock();
    Window* w = find(label);
    if (!w) return false;
    request = raise(*w, WindowEventKind::close_requested);
  }
  // The application's answer alone decides: true keeps the window. The window's own handler is
  // told afterwards in either case, and its answer is not used.
  const bool prevented = request.app && request.app(request.event);
  if (request.own) request.own(request.event);
  // Goes through the public destroy, so it is logged and raises a destroyed event. The result is
  // dropped because a handler may already have destroyed the window.
  if (!prevented) (void)destroy(label);
  return prevented;
}

void FakeShell::deliver_window_event(const WindowEvent& event) {
  Raised r;
  {
    auto held = lock();
    // The event is passed on as given and the window's record is not updated to match. A label
    // without a window reaches the application's handler only.
    r.event = event;
    r.app = window_event_handler_;
    if (Window* w = find(event.label)) r.own = w->spec.handlers.on_window_event;
  }
  deliver({r});
}

void FakeShell::move_focus(const std::optional<std::string>& label) {
  std::vector<Raised> raised;
  {
    auto held = lock();
    // Losses are queued before the gain: moving from "a" to "b" reports "a" unfocused, then "b"
    // focused. A null or unknown label takes focus away and gives it to no window.
    for (const std::string& l : window_order_) {
      Window& w = windows_.at(l);
      if (!w.focused || (label && l == *label)) continue;
      w.focused = false;
      raised.push_back(raise(w, WindowEventKind::unfocused));
    }
    // A target that already has focus is skipped here and in the loop above, so repeating the call
    // raises nothing.
    if (Window* target = label ? find(*label) : nullptr; target && !target->focused) {
      target->focused = true;
      raised.push_back(raise(*target, WindowEventKind::focused));
    }
  }
  deliver(raised);
}

void FakeShell::press_button(const std::string& label) {
  auto held = lock();
  if (Window* w = find(label)) w->button_down = true;
}

void FakeShell::release_button(const std::string& label) {
  auto held = lock();
  if (Window* w = find(label)) w->button_down = false;
}

void FakeShell::deliver_second_instance() {
  if (auto h = taken(on_second_instance_)) h();
}

bool FakeShell::deliver_termination() {
  auto h = taken(on_terminate_);
  if (h) h();
  // Tells whether a handler was registered, not what it did.
  return static_cast<bool>(h);
}

bool FakeShell::deliver_exit_request(std::optional<int> code) {
  // The result is true when the exit is refused. The handler is called even for a request with a
  // code, but its answer then has no effect; `!code` tests presence, so code 0 cannot be refused
  // either.
  auto h = taken(run_event_handler_);
  // Only a request without a code may be refused; the restart code never is.
  return h && h(RunEvent{RunEvent::Kind::exit_requested, code}) && !code;
}

}  // namespace korvane::platform::fake

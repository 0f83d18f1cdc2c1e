#include "platform/fake/fake_shell.h"

#include <chrono>
#include <condition_variable>

namespace korvane::platform {

namespace {
std::string local_url(const WindowContent& content) {
  if (auto* page = std::get_if<LocalPage>(&content)) return "korvane://localhost" + page->path;
  return std::get<RemoteUrl>(content).url;
}

std::mutex answer_mutex;
std::condition_variable answer_cv;
}  // namespace

FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{"fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
}

void FakeShell::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

FakeShell::Window* FakeShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Result<void> FakeShell::with_window(const std::string& label, std::string op,
                                    const std::function<void(Window&)>& f) {
  std::lock_guard lock(mutex_);
  calls_.push_back(op + ":" + label);
  Window* w = find(label);
  if (!w) return fail("no window " + label);
  f(*w);
  return {};
}

Result<void> FakeShell::register_single_instance(const std::string& app_id, std::function<void()> on_second) {
  record("register_single_instance:" + app_id);
  std::lock_guard lock(mutex_);
  on_second_instance_ = std::move(on_second);
  return {};
}
void FakeShell::register_opener() {
  record("register_opener");
}
void FakeShell::register_updater(const UpdaterConfig& config) {
  record("register_updater");
  std::lock_guard lock(mutex_);
  updater_ = config;
}
void FakeShell::register_invoke_handler(InvokeHandler handler) {
  record("register_invoke_handler");
  std::lock_guard lock(mutex_);
  invoke_handler_ = std::move(handler);
}
void FakeShell::register_window_event_handler(WindowEventHandler handler) {
  record("register_window_event_handler");
  std::lock_guard lock(mutex_);
  window_event_handler_ = std::move(handler);
}
void FakeShell::register_termination_handler(std::function<void()> on_terminate) {
  record("register_termination_handler");
  std::lock_guard lock(mutex_);
  on_terminate_ = std::move(on_terminate);
}

void FakeShell::register_setup(std::function<Result<void>()> setup) {
  record("register_setup");
  std::lock_guard lock(mutex_);
  setup_ = std::move(setup);
}

Result<void> FakeShell::build(ShellConfig config) {
  record("build");
  std::vector<WindowSpec> windows;
  {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    windows = config_.windows;
  }
  for (auto& spec : windows) {
    if (auto r = create_window(spec); !r) return r;
  }
  return {};
}

int FakeShell::run_loop(RunEventHandler on_run_event) {
  record("run_loop");
  std::function<Result<void>()> setup;
  {
    std::lock_guard lock(mutex_);
    run_event_handler_ = std::move(on_run_event);
    setup = setup_;
  }
  if (setup) {
    if (auto r = setup(); !r) return 1;
  }
  if (loop_body_) loop_body_();
  return 0;
}

void FakeShell::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(job));
}
void FakeShell::call(std::function<void()> job) {
  job();
}
bool FakeShell::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

size_t FakeShell::run_posted() {
  size_t n = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return n;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
    ++n;
  }
}

Result<void> FakeShell::create_window(WindowSpec spec) {
  std::lock_guard lock(mutex_);
  calls_.push_back("create_window:" + spec.label);
  if (fail_windows_) return fail("window creation failed");
  if (find(spec.label)) return fail("a window labelled " + spec.label + " exists");
  Window w;
  w.visible = spec.visible;
  w.url = local_url(spec.content);
  w.inner = {static_cast<int32_t>(spec.inner_size.width), static_cast<int32_t>(spec.inner_size.height)};
  if (spec.position) {
    w.position = *spec.position;
  } else {
    w.position = {(1920 - w.inner.width) / 2, (1080 - w.inner.height) / 2};
  }
  std::string label = spec.label;
  w.spec = std::move(spec);
  windows_.emplace(label, std::move(w));
  window_order_.push_back(label);
  return {};
}

bool FakeShell::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}
std::vector<std::string> FakeShell::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& l : window_order_)
    if (find(l)) out.push_back(l);
  return out;
}
Result<void> FakeShell::show(const std::string& label) {
  return with_window(label, "show", [](Window& w) { w.visible = true; });
}
Result<void> FakeShell::hide(const std::string& label) {
  return with_window(label, "hide", [](Window& w) { w.visible = false; });
}
Result<void> FakeShell::unminimize(const std::string& label) {
  return with_window(label, "unminimize", [](Window& w) { w.minimized = false; });
}
Result<void> FakeShell::set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  for (auto& [l, w] : windows_) w.focused = false;
  return with_window(label, "set_focus", [](Window& w) { w.focused = true; });
}
Result<void> FakeShell::destroy(const std::string& label) {
  std::lock_guard lock(mutex_);
  calls_.push_back("destroy:" + label);
  if (windows_.erase(label) == 0) return fail("no window " + label);
  std::erase(window_order_, label);
  return {};
}
Result<bool> FakeShell::is_visible(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return fail("no window " + label);
  return w->visible;
}
Result<void> FakeShell::navigate(const std::string& label, const std::string& url) {
  return with_window(label, "navigate", [&](Window& w) { w.url = url; });
}
Result<std::string> FakeShell::current_url(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return fail("no window " + label);
  if (url_unavailable_[label]) return fail("url unavailable");
  return w->url;
}
Result<void> FakeShell::evaluate_script(const std::string& label, const std::string& script) {
  return with_window(label, "evaluate_script", [&](Window& w) { w.evaluated.push_back(script); });
}
Result<void> FakeShell::emit(const std::string& label, const std::string& event,
                             const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (emit_failures_.erase(label) > 0) {
      record("emit:" + event + ":" + label);
      return fail("scripted failure");
    }
  }
  return with_window(label, "emit:" + event, [&](Window& w) { w.emitted.emplace_back(event, payload); });
}
void FakeShell::fail_next_emit(const std::string& label) {
  std::lock_guard lock(mutex_);
  emit_failures_.insert(label);
}
Result<void> FakeShell::set_title(const std::string& label, const std::string& title) {
  return with_window(label, "set_title", [&](Window& w) { w.spec.title = title; });
}
Result<PhysicalSize> FakeShell::inner_size(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return fail("no window " + label);
  return w->inner;
}
Result<PhysicalSize> FakeShell::outer_size(const std::string& label) {
  return inner_size(label);
}
Result<PhysicalPosition> FakeShell::outer_position(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return fail("no window " + label);
  return w->position;
}
Result<void> FakeShell::set_position(const std::string& label, PhysicalPosition position) {
  return with_window(label, "set_position", [&](Window& w) { w.position = position; });
}
Result<void> FakeShell::set_inner_size(const std::string& label, LogicalSize size) {
  return with_window(label, "set_inner_size", [&](Window& w) {
    w.inner = {static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
  });
}
Result<void> FakeShell::set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) {
  return with_window(label, "set_min_inner_size", [&](Window& w) { w.spec.min_inner_size = size; });
}
Result<void> FakeShell::set_resizable(const std::string& label, bool resizable) {
  return with_window(label, "set_resizable", [&](Window& w) { w.spec.resizable = resizable; });
}
Result<void> FakeShell::set_always_on_top(const std::string& label, bool on_top) {
  return with_window(label, "set_always_on_top", [&](Window& w) { w.spec.always_on_top = on_top; });
}
Result<void> FakeShell::set_maximized(const std::string& label, bool maximized) {
  return with_window(label, "set_maximized", [&](Window& w) { w.spec.maximized = maximized; });
}
Result<double> FakeShell::scale_factor(const std::string& label) {
  if (!has_window(label)) return fail("no window " + label);
  return 1.0;
}
Result<std::optional<Monitor>> FakeShell::current_monitor(const std::string& label) {
  if (!has_window(label)) return fail("no window " + label);
  return primary_monitor();
}
std::vector<Monitor> FakeShell::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}
std::optional<Monitor> FakeShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  for (auto& m : monitors_)
    if (m.primary) return m;
  if (!monitors_.empty()) return monitors_.front();
  return std::nullopt;
}
Result<void> FakeShell::set_shape(const std::string& label, const WindowShape& shape) {
  return with_window(label, "set_shape", [&](Window& w) { w.shape = shape; });
}
Result<void> FakeShell::start_drag(const std::string& label) {
  return with_window(label, "start_drag", [](Window&) {});
}
Result<void> FakeShell::start_resize_drag(const std::string& label, ResizeEdge) {
  return with_window(label, "start_resize_drag", [](Window&) {});
}
void FakeShell::request_exit(std::optional<int> code) {
  record(code ? "request_exit:" + std::to_string(*code) : "request_exit");
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}
void FakeShell::restart() {
  record("restart");
  std::lock_guard lock(mutex_);
  ++restarts_;
}
std::expected<void, std::string> FakeShell::open_in_browser(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back("open_in_browser");
  if (browser_error_) return std::unexpected(*browser_error_);
  opened_urls_.push_back(url);
  return {};
}
Result<std::filesystem::path> FakeShell::resource_dir() {
  std::lock_guard lock(mutex_);
  if (!resource_dir_) return fail("resource folder unknown");
  return *resource_dir_;
}
Result<std::filesystem::path> FakeShell::executable_path() {
  std::lock_guard lock(mutex_);
  if (!executable_path_) return fail("executable path unknown");
  return *executable_path_;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::optional<int>> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}
int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}
std::optional<UpdaterConfig> FakeShell::updater() const {
  std::lock_guard lock(mutex_);
  return updater_;
}

void FakeShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}
void FakeShell::set_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  executable_path_ = std::move(path);
}
void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}
void FakeShell::fail_window_creation(bool fail) {
  std::lock_guard lock(mutex_);
  fail_windows_ = fail;
}
void FakeShell::set_open_in_browser_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  browser_error_ = std::move(error);
}
void FakeShell::set_url_unavailable(const std::string& label, bool unavailable) {
  std::lock_guard lock(mutex_);
  url_unavailable_[label] = unavailable;
}
void FakeShell::set_url(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (Window* w = find(label)) w->url = url;
}

std::shared_ptr<FakeShell::InvokeOutcome> FakeShell::invoke(const std::string& label, const std::string& name,
                                                            nlohmann::json args,
                                                            std::optional<std::string> url) {
  auto outcome = std::make_shared<InvokeOutcome>();
  InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = invoke_handler_;
    if (!url) {
      Window* w = find(label);
      if (w && !url_unavailable_[label]) url = w->url;
    }
  }
  InvokeCall call{name, std::move(args), label, url, Responder([outcome](Responder::Answer a) {
                    {
                      std::lock_guard lock(answer_mutex);
                      outcome->answer = std::move(a);
                    }
                    answer_cv.notify_all();
                  })};
  outcome->handled = handler && handler(call);
  if (!outcome->handled) call.responder.reject(unknown_command_error(name));
  return outcome;
}

bool FakeShell::wait_answer(const InvokeOutcome& outcome, std::chrono::milliseconds timeout) {
  std::unique_lock lock(answer_mutex);
  return answer_cv.wait_for(lock, timeout, [&] { return outcome.answer.has_value(); });
}

bool FakeShell::deliver_navigation(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> h;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find(label)) h = w->spec.handlers.on_navigation;
  }
  bool allow = !h || h(url);
  if (allow) set_url(label, url);
  return allow;
}
NewWindowAnswer FakeShell::deliver_new_window(const std::string& label, const std::string& url) {
  std::function<NewWindowAnswer(const std::string&)> h;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find(label)) h = w->spec.handlers.on_new_window;
  }
  return h ? h(url) : NewWindowAnswer::allow;
}
void FakeShell::deliver_page_load(const std::string& label, PageLoadPhase phase, const std::string& url) {
  std::function<void(PageLoadPhase, const std::string&)> h;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find(label)) h = w->spec.handlers.on_page_load;
  }
  if (h) h(phase, url);
}
void FakeShell::deliver_title(const std::string& label, const std::string& title) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find(label)) h = w->spec.handlers.on_title;
  }
  if (h) h(title);
}
bool FakeShell::deliver_close_request(const std::string& label) {
  WindowEvent event;
  event.label = label;
  event.kind = WindowEventKind::close_requested;
  WindowEventHandler app_handler;
  std::function<void(const WindowEvent&)> own;
  {
    std::lock_guard lock(mutex_);
    app_handler = window_event_handler_;
    if (Window* w = find(label)) own = w->spec.handlers.on_window_event;
  }
  if (own) own(event);
  bool prevented = app_handler && app_handler(event);
  if (!prevented) {
    (void)destroy(label);
    WindowEvent destroyed = event;
    destroyed.kind = WindowEventKind::destroyed;
    if (own) own(destroyed);
    if (app_handler) app_handler(destroyed);
  }
  return prevented;
}
void FakeShell::deliver_window_event(const WindowEvent& event) {
  WindowEventHandler app_handler;
  std::function<void(const WindowEvent&)> own;
  {
    std::lock_guard lock(mutex_);
    app_handler = window_event_handler_;
    if (Window* w = find(event.label)) own = w->spec.handlers.on_window_event;
  }
  if (own) own(event);
  if (app_handler) app_handler(event);
}
void FakeShell::deliver_second_instance() {
  std::function<void()> h;
  {
    std::lock_guard lock(mutex_);
    h = on_second_instance_;
  }
  if (h) h();
}
bool FakeShell::deliver_termination() {
  std::function<void()> h;
  {
    std::lock_guard lock(mutex_);
    h = on_terminate_;
  }
  if (!h) return false;
  h();
  return true;
}
bool FakeShell::deliver_exit_request(std::optional<int> code) {
  RunEventHandler h;
  {
    std::lock_guard lock(mutex_);
    h = run_event_handler_;
  }
  if (!h) return false;
  bool refused = h(RunEvent{RunEvent::Kind::exit_requested, code});
  if (code && *code == restart_exit_code) return false;  // the restart is never refused
  return refused;
}

}  // namespace korvane::platform

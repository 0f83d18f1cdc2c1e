#pragma once
// An in-memory window shell for tests: keeps each window as the calls left it, logs every call,
// and lets a test deliver invokes, page loads, titles, navigations, window events and second
// starts.
//
// Where the core can tell, it behaves as the real shell does: windows exist only once the shell
// is built; a webview shows its URL as a browser engine parses it; only a bridged window (its
// label among the bridge labels, showing an embedded page) hears emitted events, and it navigates
// only among the embedded pages; set_focus presents a window (restored, shown, focused); a
// resizable window keeps its minimum size; destroy, moves and resizes reach the window-event
// handlers; a new window without a handler is denied; a drag starts only while a button pressed in
// the window is down, once per press; an exit with a code is never refused.
//
// Threads: the thread that makes the shell is its main thread; post and call follow a real main
// thread's order as FakeMainThread describes, and posted jobs run when the test runs them.
//
// Call log details: register_single_instance "app_id"; window operations and queries "label",
// except emit "label/event"; request_exit "code" or ""; open_in_browser "url"; everything else
// "". on_main_thread is not logged. A scripted failure (fail_next) fails the call and changes
// nothing; for open_in_browser it is the error text.
#include <map>
#include <set>

#include "platform/fake/fake_facility.h"
#include "platform/fake/fake_invoke.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/shell.h"

namespace korvane::platform::fake {

class FakeShell final : public Shell, public FakeFacility {
 public:
  struct Window {
    WindowSpec spec;
    bool bridged = false;  // gets the bridge and the events
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::string url;  // what the webview shows; follows navigate
    std::vector<std::string> evaluated;
    std::vector<ScriptCause> evaluated_causes;                    // beside `evaluated`
    std::vector<std::pair<std::string, nlohmann::json>> emitted;  // the events the page heard
    PhysicalPosition position;
    PhysicalSize inner;
    WindowShape shape;
    bool button_down = false;              // a mouse button pressed in the window is held
    int move_drags = 0;                    // the moves started
    std::vector<ResizeEdge> resize_drags;  // the edges of the resize drags started
  };

  FakeShell();

  // --- Shell
  Result<void> register_single_instance(const std::string& app_id, std::function<void()> on_second) override;
  void register_invoke_handler(InvokeHandler handler) override;
  void register_window_event_handler(WindowEventHandler handler) override;
  void register_setup(std::function<Result<void>()> setup) override;
  void register_termination_handler(std::function<void()> on_terminate) override;
  Result<void> build(ShellConfig config) override;
  int run_loop(RunEventHandler on_run_event) override;
  void post(std::function<void()> job) override;
  void call(std::function<void()> job) override;
  bool on_main_thread() const override;
  Result<void> create_window(WindowSpec spec) override;
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<void> set_focus(const std::string& label) override;
  Result<void> destroy(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<std::string> current_url(const std::string& label) override;
  Result<void> evaluate_script(const std::string& label, const std::string& script,
                               ScriptCause cause) override;
  Result<void> emit(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) override;
  Result<void> set_title(const std::string& label, const std::string& title) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<void> set_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_inner_size(const std::string& label, LogicalSize size) override;
  Result<void> set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) override;
  Result<void> set_resizable(const std::string& label, bool resizable) override;
  Result<void> set_always_on_top(const std::string& label, bool on_top) override;
  Result<void> set_maximized(const std::string& label, bool maximized) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<bool> is_focused(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  Result<void> set_shape(const std::string& label, const WindowShape& shape) override;
  Result<void> start_drag(const std::string& label) override;
  Result<void> start_resize_drag(const std::string& label, ResizeEdge edge) override;
  void request_exit(std::optional<int> code) override;
  void restart() override;
  std::expected<void, std::string> open_in_browser(const std::string& url) override;
  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> executable_path() override;

  // --- what the core did (not logged)
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::optional<int>> exit_requests() const;
  int restarts() const;
  ShellConfig config() const;

  // --- scripting (not logged)
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void set_executable_path(std::optional<std::filesystem::path> path);
  void set_monitors(std::vector<Monitor> monitors);
  // While set, open_in_browser fails with this text.
  void set_open_in_browser_error(std::optional<std::string> error);
  // Makes current_url fail for a window (the URL cannot be had).
  void set_url_unavailable(const std::string& label, bool unavailable);
  // The webview shows another URL, as after a navigation of its own.
  void set_url(const std::string& label, const std::string& url);
  // Runs inside run_loop after setup, as the events of a running program; the loop then ends.
  void set_loop_body(std::function<void()> body);

  // Delivers an invoke as the shell would, from the window's current URL (or `url` when given).
  // The outcome has the answer at once when it came synchronously.
  using InvokeOutcome = fake::InvokeOutcome;
  std::shared_ptr<InvokeOutcome> invoke(const std::string& label, const std::string& name,
                                        nlohmann::json args, std::optional<std::string> url = std::nullopt);
  static bool wait_answer(const InvokeOutcome& outcome, std::chrono::milliseconds timeout) {
    return fake::wait_answer(outcome, timeout);
  }
  // A navigation of the window's own page, by the user's input or not.
  bool deliver_navigation(const std::string& label, const std::string& url, bool user_gesture);
  NewWindowAnswer deliver_new_window(const std::string& label, const std::string& url);
  void deliver_page_load(const std::string& label, PageLoadPhase phase, const std::string& url);
  void deliver_title(const std::string& label, const std::string& title);
  // The user or the desktop asks to close the window. Returns true when the close was prevented;
  // otherwise the window is gone.
  bool deliver_close_request(const std::string& label);
  void deliver_window_event(const WindowEvent& event);
  // The desktop moves the keyboard focus to the window `label`, or to another application when
  // none: the window that loses it hears "unfocused", then the one that gains it "focused".
  void move_focus(const std::optional<std::string>& label);
  // The user presses a mouse button in the window, or lets it go: drags start only in between.
  void press_button(const std::string& label);
  void release_button(const std::string& label);
  void deliver_second_instance();
  // The process is asked to end from outside; false when no handler is registered.
  bool deliver_termination();
  // Raises an exit request as the shell would; returns true when the handler refused it.
  bool deliver_exit_request(std::optional<int> code);
  // Runs posted jobs on the calling thread (the test plays the main thread); how many ran.
  size_t run_posted();

 private:
  // A window event and the handlers it goes to, taken under the lock and delivered without it.
  struct Raised {
    WindowEvent event;
    WindowEventHandler app;
    std::function<void(const WindowEvent&)> own;
  };
  using Change = std::function<Result<void>(Window&, std::vector<Raised>&)>;
  template <class T>
  using Query = std::function<Result<T>(const Window&)>;

  Window* find(const std::string& label);
  Result<void> create_locked(const Lock& held, WindowSpec spec);
  // Records `op`, finds the window and applies `change`; then delivers what it raised.
  Result<void> change_window(const char* op, const std::string& label, const Change& change);
  // A change that cannot fail once the window is found and raises nothing.
  Result<void> edit(const char* op, const std::string& label, const std::function<void(Window&)>& edit);
  template <class T>
  Result<T> query_window(const char* op, const std::string& label, const Query<T>& query);
  Raised raise(const Window& window, WindowEventKind kind) const;
  // Keeps `value` in `slot` under the lock, recording `op` when there is one.
  template <class T>
  void keep(const char* op, T& slot, T value) {
    auto held = lock();
    if (op) record(held, op);
    slot = std::move(value);
  }
  // A copy of a member (a handler, to be called without the lock), taken under the lock.
  template <class H>
  H taken(const H& handler) const {
    auto held = lock();
    return handler;
  }
  template <class H>
  H window_handler(const std::string& label, H WindowHandlers::*member) {
    auto held = lock();
    const Window* w = find(label);
    return w ? w->spec.handlers.*member : H{};
  }
  static void deliver(const std::vector<Raised>& raised);
  PhysicalSize clamped(const Window& window, PhysicalSize size) const;  // under the lock
  double scale() const;                                                 // under the lock
  PhysicalSize physical(LogicalSize size) const;                        // under the lock
  std::optional<Monitor> primary() const;                               // under the lock

  std::map<std::string, Window> windows_;
  std::vector<std::string> window_order_;
  bool built_ = false;
  ShellConfig config_;
  std::function<void()> on_second_instance_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  std::function<Result<void>()> setup_;
  std::function<void()> on_terminate_;
  RunEventHandler run_event_handler_;
  std::vector<std::string> opened_urls_;
  std::vector<std::optional<int>> exit_requests_;
  int restarts_ = 0;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::filesystem::path> executable_path_;
  std::vector<Monitor> monitors_;
  std::optional<std::string> browser_error_;
  std::set<std::string> url_unavailable_;
  std::function<void()> loop_body_;
  FakeMainThread main_;
};

}  // namespace korvane::platform::fake

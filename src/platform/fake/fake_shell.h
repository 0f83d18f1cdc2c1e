#pragma once
// An in-memory window shell for tests: records what the core asked, and lets a test deliver
// invokes, page loads, titles, navigations, window events and second starts.
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/shell.h"

namespace korvane::platform {

class FakeShell final : public Shell {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::string url;  // what the webview shows; follows navigate
    std::vector<std::string> evaluated;
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    PhysicalPosition position;
    PhysicalSize inner;
    WindowShape shape;
  };

  FakeShell();

  // --- Shell
  Result<void> register_single_instance(const std::string& app_id, std::function<void()> on_second) override;
  void register_opener() override;
  void register_updater(const UpdaterConfig& config) override;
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
  Result<void> evaluate_script(const std::string& label, const std::string& script) override;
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

  // --- what the core did
  std::vector<std::string> calls() const;  // "register_single_instance", "show:settings", ...
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::optional<int>> exit_requests() const;
  int restarts() const;
  const ShellConfig& config() const { return config_; }
  std::optional<UpdaterConfig> updater() const;

  // --- scripting
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void set_executable_path(std::optional<std::filesystem::path> path);
  void set_monitors(std::vector<Monitor> monitors);
  void fail_window_creation(bool fail);
  // The next emit to the window fails (and delivers nothing).
  void fail_next_emit(const std::string& label);
  void set_open_in_browser_error(std::optional<std::string> error);
  // Makes current_url fail for a window (the URL cannot be had).
  void set_url_unavailable(const std::string& label, bool unavailable);
  void set_url(const std::string& label, const std::string& url);
  // Runs inside run_loop after setup, as the events of a running program; the loop then ends.
  void set_loop_body(std::function<void()> body) { loop_body_ = std::move(body); }

  // Delivers an invoke as the shell would, from the window's current URL (or `url` when given).
  // Returns the answer when it came synchronously; the responder's sink also records it.
  struct InvokeOutcome {
    bool handled = false;
    std::optional<Responder::Answer> answer;  // nullopt while unanswered
  };
  std::shared_ptr<InvokeOutcome> invoke(const std::string& label, const std::string& name,
                                        nlohmann::json args, std::optional<std::string> url = std::nullopt);
  // Waits (for real, bounded) until an invoke outcome has its answer.
  static bool wait_answer(const InvokeOutcome& outcome, std::chrono::milliseconds timeout);
  bool deliver_navigation(const std::string& label, const std::string& url);
  NewWindowAnswer deliver_new_window(const std::string& label, const std::string& url);
  void deliver_page_load(const std::string& label, PageLoadPhase phase, const std::string& url);
  void deliver_title(const std::string& label, const std::string& title);
  // Returns true when the close was prevented; otherwise the window is gone.
  bool deliver_close_request(const std::string& label);
  void deliver_window_event(const WindowEvent& event);
  void deliver_second_instance();
  // The process is asked to end from outside; false when no handler is registered.
  bool deliver_termination();
  // Raises an exit request as the shell would; returns true when the handler refused it.
  bool deliver_exit_request(std::optional<int> code);
  // Runs posted jobs on the calling thread (the test plays the main thread).
  size_t run_posted();

 private:
  Window* find(const std::string& label);
  void record(std::string call);
  Result<void> with_window(const std::string& label, std::string op, const std::function<void(Window&)>& f);

  mutable std::recursive_mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> window_order_;
  ShellConfig config_;
  std::optional<UpdaterConfig> updater_;
  std::function<void()> on_second_instance_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  std::function<Result<void>()> setup_;
  std::function<void()> on_terminate_;
  RunEventHandler run_event_handler_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> opened_urls_;
  std::vector<std::optional<int>> exit_requests_;
  int restarts_ = 0;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::filesystem::path> executable_path_;
  std::vector<Monitor> monitors_;
  bool fail_windows_ = false;
  std::set<std::string> emit_failures_;
  std::optional<std::string> browser_error_;
  std::map<std::string, bool> url_unavailable_;
  std::function<void()> loop_body_;
  std::thread::id main_thread_;
};

}  // namespace korvane::platform

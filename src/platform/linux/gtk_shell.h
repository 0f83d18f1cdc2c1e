#pragma once
// The implementation of LinuxShell (see linux_shell.h), with the toolkit and engine types that
// its public header keeps out.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_shell.h"
#include "platform/linux/main_dispatcher.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/termination_signals.h"
#include "platform/linux/web_engine.h"
#include "platform/linux/web_window.h"

namespace korvane::platform::linux_layer {

class GtkShell final : public LinuxShell, private WindowHost {
 public:
  // GTK is initialised already, on the calling thread.
  GtkShell();
  ~GtkShell() override;

  Result<void> register_single_instance(const std::string& app_id,
                                        std::function<void()> on_second_instance) override;
  void register_invoke_handler(InvokeHandler handler) override;
  void register_window_event_handler(WindowEventHandler handler) override;
  void register_setup(std::function<Result<void>()> setup) override;
  void register_termination_handler(std::function<void()> on_terminate) override;
  Result<void> build(ShellConfig config) override;
  // Returns once an exit request went through, with its code. The guard then stops listening
  // but keeps its lock until the shell is destroyed.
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

 private:
  // Runs `job` on the main thread and hands back its result; an error once the loop has ended.
  template <class T, class F>
  Result<T> on_main(F&& job);
  // Runs `job` with the window of the label, on the main thread.
  template <class T, class F>
  Result<T> with_window(const std::string& label, F&& job);
  // Runs a window operation that cannot fail once the window is found.
  template <class F>
  Result<void> act(const std::string& label, F&& op);
  // The pointer is only borrowed, so don't delete it or keep it beyond the life of the window.
  WebWindow* find(const std::string& label);

  void run_setup();
  void terminate_requested(int signal);
  void handle_exit_request(std::optional<int> code);
  void quit(int code);
  void bury_destroyed();

  // WindowHost
  void bridge_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) override;
  bool close_requested(WebWindow& window) override;
  void window_event(WebWindow& window, const WindowEvent& event) override;
  void window_destroyed(WebWindow& window) override;
  void popup_opened(GtkWidget* toplevel) override;
  void close_popups();

  std::shared_ptr<MainDispatcher> dispatcher_;
  std::unique_ptr<TerminationSignals> termination_;
  std::unique_ptr<WebEngine> engine_;
  std::set<std::string> bridge_labels_;
  std::string portal_origin_;
  // A label has at most one window. Adding or removing other entries doesn't move a WebWindow, so
  // a pointer to one stays good until its own entry goes.
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  // Owns windows apart from windows_, so a label can be free again while the old object still
  // exists. Deleting a window inside its own window_destroyed call could destroy an object whose
  // code is still running.
  std::vector<std::unique_ptr<WebWindow>> destroyed_windows_;
  // These pointers own nothing: clearing the vector closes no widget, and a widget that is gone
  // must be taken out or its pointer dangles.
  std::vector<GtkWidget*> popups_;  // engine windows still open
  // GLib never gives a source the id 0, so 0 can stand for "none scheduled".
  guint bury_source_ = 0;

  std::unique_ptr<SingleInstance> single_instance_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  std::function<Result<void>()> setup_;
  std::function<void()> on_terminate_;
  RunEventHandler run_event_handler_;

  // These flags are plain values without a lock, so touch them from one thread only.
  bool built_ = false;
  bool loop_running_ = false;
  bool loop_ended_ = false;
  bool exit_pending_ = false;
  int exit_code_ = 0;
};

}  // namespace korvane::platform::linux_layer

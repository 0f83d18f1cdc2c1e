#pragma once
// The window shell: event loop, windows and webviews by label, the IPC bridge, embedded pages,
// the single-instance guard, exit and restart, the system-browser opener.
//
// Threads: the loop runs on the main thread. Window operations may be called from any thread;
// off the main thread they are carried to it and wait for the result, so never call one while
// holding a lock that a main-thread handler may want.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/geometry.h"

namespace korvane::platform {

// The exit code of the shell's own restart; an exit request with it is never refused.
inline constexpr int restart_exit_code = INT32_MAX;

// Answers one invoke exactly once, from any thread. Copies share the answer; when the last copy
// goes without an answer the call is rejected, so a page's promise never hangs.
class Responder {
 public:
  using Answer = std::expected<nlohmann::json, std::string>;
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void resolve(nlohmann::json result) const { answer(std::move(result)); }
  void reject(std::string error) const { answer(std::unexpected(std::move(error))); }
  // True when this call delivered the answer; false when it had been answered before.
  bool answer(Answer a) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from a local page: `core.invoke(name, args)`.
struct InvokeCall {
  std::string name;
  nlohmann::json args;             // the named arguments, a JSON object
  std::string label;               // the calling window
  std::optional<std::string> url;  // the URL the calling webview shows at the moment of the call
  Responder responder;
};
// Returns false when the name is not handled; the shell then rejects the call itself.
using InvokeHandler = std::function<bool(InvokeCall&)>;

// Text of the shell's own rejections.
std::string unknown_command_error(std::string_view name);
std::string argument_error(std::string_view command, std::string_view argument, std::string_view why);

struct LocalPage {
  std::string path;  // request path in the asset table, e.g. "/index.html"
};
struct RemoteUrl {
  std::string url;
};
using WindowContent = std::variant<LocalPage, RemoteUrl>;

enum class NewWindowAnswer { deny, allow };
enum class PageLoadPhase { started, finished };

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized, scale_changed };
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::close_requested;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};
// For close_requested, returning true prevents the close; for other kinds the answer is ignored.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

// A navigation of a window's own page (its main frame). A frame's navigations stay within the
// frame: they reach no handler.
struct Navigation {
  std::string url;
  // Started by the user's click or key press, and the first thing that input started: one input
  // opens at most one window or outside page.
  bool user_gesture = false;
  bool operator==(const Navigation&) const = default;
};

struct WindowHandlers {
  // True allows the navigation; false stops it before the new page replaces the one shown.
  std::function<bool(const Navigation& navigation)> on_navigation;
  // Asked once per user input at most (see Navigation::user_gesture); never without one.
  std::function<NewWindowAnswer(const std::string& url)> on_new_window;
  std::function<void(PageLoadPhase, const std::string& url)> on_page_load;
  std::function<void(const std::string& title)> on_title;
  std::function<void(const WindowEvent&)> on_window_event;  // besides the app-wide handler
};

struct WindowSpec {
  std::string label;
  WindowContent content;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<PhysicalPosition> position;  // none: centred on the primary monitor
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;        // takes the focus when it is shown; false: it is shown without it
  bool accepts_focus = true;  // false: never takes the keyboard focus, not even for a click
  bool transparent = false;
  bool shadow = true;
  bool maximized = false;
  bool fullscreen = false;
  std::vector<std::string> init_scripts;  // main frame only, at the start of every document
  // Every frame, of any origin, at the start of every document, after `init_scripts`: for
  // scripts that check for themselves where they run.
  std::vector<std::string> frame_scripts;
  WindowHandlers handlers;
};

// A window region; an empty shape is the plain rectangle.
struct ShapePart {
  enum class Kind { ellipse, rounded_rect } kind = Kind::ellipse;
  Rect rect;           // physical pixels, relative to the window
  int32_t radius = 0;  // rounded_rect only
  bool operator==(const ShapePart&) const = default;
};
using WindowShape = std::vector<ShapePart>;

enum class ResizeEdge { north, south, east, west, north_east, north_west, south_east, south_west };

// An answer of the embedded-page server.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using PageServer = std::function<PageResponse(std::string_view path)>;

// What the shell needs to know to build the application.
struct ShellConfig {
  std::string app_id;
  std::string product_name;
  std::vector<WindowSpec> windows;  // created at build, before setup runs
  PageServer page_server;
  std::vector<std::string> bridge_labels;  // local pages in these windows get the IPC bridge
  // "https://<service host>": its portal pages in the portal windows may open the microphone.
  std::string portal_origin;
  std::string default_icon_png;  // every window's default icon
};

// An application event delivered to the run-event handler.
struct RunEvent {
  enum class Kind { exit_requested, other } kind = Kind::other;
  std::optional<int> exit_code;
};
// Returns true to refuse (prevent) an exit request.
using RunEventHandler = std::function<bool(const RunEvent&)>;

// Why the program runs a script in a page.
enum class ScriptCause {
  program,     // on its own: routes, modes, state
  user_input,  // for an input of the user's that the page is to act on
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- registrations, in the order start-up makes them
  // When another instance of `app_id` runs, hands the start over to it and ends this process
  // with code 0; otherwise `on_second_instance` runs on the main thread at each later start.
  virtual Result<void> register_single_instance(const std::string& app_id,
                                                std::function<void()> on_second_instance) = 0;
  virtual void register_invoke_handler(InvokeHandler handler) = 0;
  virtual void register_window_event_handler(WindowEventHandler handler) = 0;
  virtual void register_setup(std::function<Result<void>()> setup) = 0;
  // Called on the main thread each time the process is asked to end from outside (SIGTERM,
  // SIGINT, SIGHUP on Linux; a session ending). Without a handler the shell exits with code 0.
  virtual void register_termination_handler(std::function<void()> on_terminate) = 0;

  // Builds the application: configured windows (hidden ones too), pages, bridge.
  virtual Result<void> build(ShellConfig config) = 0;
  // Runs the event loop: calls the setup hook once the loop is ready, then dispatches until the
  // process exits. Returns the exit code (a real shell ends the process instead).
  virtual int run_loop(RunEventHandler on_run_event) = 0;

  // --- main thread
  virtual void post(std::function<void()> job) = 0;
  // Runs `job` on the main thread and waits for it; runs it at once on the main thread.
  virtual void call(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  // --- windows
  virtual Result<void> create_window(WindowSpec spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<void> destroy(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<std::string> current_url(const std::string& label) = 0;
  // A script runs as a gesture in the page; only one the program runs for the user's own input
  // (a click on a notification, in the tray) may let the page open a window, as that input could.
  virtual Result<void> evaluate_script(const std::string& label, const std::string& script,
                                       ScriptCause cause) = 0;
  virtual Result<void> emit(const std::string& label, const std::string& event,
                            const nlohmann::json& payload) = 0;
  virtual Result<void> set_title(const std::string& label, const std::string& title) = 0;

  // --- geometry and window style
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<void> set_position(const std::string& label, PhysicalPosition position) = 0;
  virtual Result<void> set_inner_size(const std::string& label, LogicalSize size) = 0;
  virtual Result<void> set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) = 0;
  virtual Result<void> set_resizable(const std::string& label, bool resizable) = 0;
  virtual Result<void> set_always_on_top(const std::string& label, bool on_top) = 0;
  virtual Result<void> set_maximized(const std::string& label, bool maximized) = 0;
  virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
  // Whether the window has the keyboard focus of the desktop.
  virtual Result<bool> is_focused(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Result<void> set_shape(const std::string& label, const WindowShape& shape) = 0;
  // A move or an edge resize by the mouse, handed to the window manager. Only while a mouse
  // button pressed in the window is still down, with that press's button and time; otherwise
  // (and once a press has started one) it fails and nothing happens.
  virtual Result<void> start_drag(const std::string& label) = 0;
  virtual Result<void> start_resize_drag(const std::string& label, ResizeEdge edge) = 0;

  // --- process
  // Asks the loop to exit. Without a code the run-event handler may refuse.
  virtual void request_exit(std::optional<int> code) = 0;
  // Starts the same executable with the same arguments once this process has released the
  // single-instance guard, and exits with restart_exit_code.
  virtual void restart() = 0;
  // Opens an https URL with the desktop's default handler; the error text on failure.
  virtual std::expected<void, std::string> open_in_browser(const std::string& url) = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual Result<std::filesystem::path> executable_path() = 0;
};

}  // namespace korvane::platform

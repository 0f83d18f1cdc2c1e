#pragma once
// Helpers for the shell's tests under the private virtual desktop: a page server of test pages,
// a thread-safe record of what the shell reported, a way to run the real loop with a driver
// thread and a watchdog, a loopback HTTP server, and X11 probes through xdotool and Xlib.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "platform/linux/linux_shell.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

extern char** environ;

namespace korvane::platform {
inline void PrintTo(const Navigation& n, std::ostream* out) {
  *out << n.url << (n.user_gesture ? " (user)" : " (no input)");
}
}  // namespace korvane::platform

namespace shell_test {

using namespace std::chrono_literals;
using korvane::platform::linux_layer::LinuxShell;
namespace kp = korvane::platform;

inline constexpr const char* test_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost";

// Keeps page data and desktop settings of the test inside its private runtime folder. Runs
// before main, before GLib reads (and caches) these folders.
inline const bool private_folders = [] {
  std::string base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    base = std::string(runtime) + "/home";
  } else {
    char pattern[] = "/tmp/shell-test-XXXXXX";
    base = mkdtemp(pattern) ? std::string(pattern) : std::string("/tmp");
  }
  for (const char* name : {"data", "cache", "config"}) std::filesystem::create_directories(base + "/" + name);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  return true;
}();

// Pages as strings, served with the embedded pages' policy unless told otherwise.
struct TestPage {
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  bool with_policy = true;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
};

inline kp::PageServer page_server(std::map<std::string, TestPage> pages) {
  return [pages = std::move(pages)](std::string_view path) {
    kp::PageResponse r;
    auto it = pages.find(std::string(path));
    if (it == pages.end()) {
      r.status = 404;
      r.content_type = "text/plain";
      r.body = "not found";
      return r;
    }
    r.status = it->second.status;
    r.content_type = it->second.content_type;
    r.body = it->second.body;
    r.headers = it->second.headers;
    if (it->second.with_policy) r.headers.emplace_back("Content-Security-Policy", test_policy);
    return r;
  };
}

inline TestPage html_page(const std::string& title, const std::string& script_path = "") {
  TestPage p;
  p.body = "<!doctype html><html><head><title>" + title + "</title>" +
           (script_path.empty() ? "" : "<script src=\"" + script_path + "\"></script>") +
           "</head><body><h1>" + title + "</h1></body></html>";
  return p;
}

inline TestPage script_file(std::string source) {
  TestPage p;
  p.content_type = "text/javascript";
  p.body = std::move(source);
  return p;
}

// One invoke as the handler saw it (without its responder, which the test must not keep).
struct InvokeRecord {
  std::string name;
  nlohmann::json args;
  std::string label;
  std::optional<std::string> url;
  bool on_main = false;
};

// What the shell reported, for the driver thread to wait on.
struct Seen {
  std::map<std::string, std::vector<std::string>> titles;  // by label
  std::vector<InvokeRecord> invokes;
  std::vector<kp::WindowEvent> events;  // app-wide handler
  std::vector<std::pair<kp::PageLoadPhase, std::string>> loads;
  std::vector<kp::Navigation> navigations;  // the main frame's, as the handler heard them
  std::vector<std::string> new_windows;
  std::vector<std::optional<int>> exit_requests;
  int second_instances = 0;
  bool second_instance_off_main = false;

  std::string last_title(const std::string& label) const {
    auto it = titles.find(label);
    return it == titles.end() || it->second.empty() ? std::string() : it->second.back();
  }
  bool finished_loading(const std::string& url_part) const {
    for (const auto& [phase, url] : loads)
      if (phase == kp::PageLoadPhase::finished && url.find(url_part) != std::string::npos) return true;
    return false;
  }
};

class Recorder {
 public:
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(seen_);
    cv_.notify_all();
  }
  template <class P>
  bool wait(P&& done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(seen_); });
  }
  Seen snapshot() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // A page's title as its script reports a result: waits for one that starts with the prefix.
  std::string wait_title(const std::string& label, const std::string& prefix,
                         std::chrono::milliseconds limit = 20s) {
    std::string found;
    wait(
        [&](const Seen& s) {
          auto it = s.titles.find(label);
          if (it == s.titles.end()) return false;
          for (const auto& t : it->second)
            if (t.starts_with(prefix)) {
              found = t;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Seen seen_;
};

// Handlers of a WindowSpec that record into the recorder.
inline kp::WindowHandlers recording_handlers(Recorder& rec, const std::string& label) {
  kp::WindowHandlers h;
  h.on_title = [&rec, label](const std::string& title) {
    rec.update([&](Seen& s) { s.titles[label].push_back(title); });
  };
  h.on_page_load = [&rec](kp::PageLoadPhase phase, const std::string& url) {
    rec.update([&](Seen& s) { s.loads.emplace_back(phase, url); });
  };
  return h;
}

inline kp::WindowSpec local_window(Recorder& rec, const std::string& label, const std::string& path,
                                   bool visible = true) {
  kp::WindowSpec spec;
  spec.label = label;
  spec.content = kp::LocalPage{path};
  spec.title = "Korvane test " + label;
  spec.inner_size = {520, 720};
  spec.visible = visible;
  spec.handlers = recording_handlers(rec, label);
  return spec;
}

// A window of a remote page, as the portal windows are.
inline kp::WindowSpec remote_window(Recorder& rec, const std::string& label, const std::string& url,
                                    bool visible = true) {
  kp::WindowSpec spec = local_window(rec, label, "/", visible);
  spec.content = kp::RemoteUrl{url};
  return spec;
}

// Builds the shell with these windows and test pages; a failure fails the test.
inline void build_shell(LinuxShell& shell, std::vector<kp::WindowSpec> windows,
                        std::map<std::string, TestPage> pages = {},
                        std::vector<std::string> bridge_labels = {"settings"}) {
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.windows = std::move(windows);
  config.page_server = page_server(std::move(pages));
  config.bridge_labels = std::move(bridge_labels);
  auto built = shell.build(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error().message;
}

inline std::unique_ptr<LinuxShell> make_shell() {
  auto shell = LinuxShell::create();
  if (!shell) {
    ADD_FAILURE() << "no shell: " << shell.error().message;
    return nullptr;
  }
  return std::move(*shell);
}

// Runs the real loop on this (main) thread while `driver` runs on another, then returns the
// loop's exit code. The driver ends the loop with code 0 when it returns; the watchdog ends a
// stuck run with 124. By default exit requests are recorded and those without a code refused,
// as the program does.
inline int run_with_driver(LinuxShell& shell, Recorder& rec, std::function<void()> driver,
                           std::chrono::seconds limit = 90s, kp::RunEventHandler on_run_event = nullptr) {
  struct Watchdog {
    LinuxShell* shell;
  } watchdog{&shell};
  guint timer = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the scenario did not finish in time";
        static_cast<Watchdog*>(data)->shell->request_exit(124);
        return G_SOURCE_REMOVE;
      },
      &watchdog);
  std::thread thread([&] {
    driver();
    shell.request_exit(0);
  });
  if (!on_run_event)
    on_run_event = [&rec](const kp::RunEvent& e) {
      if (e.kind != kp::RunEvent::Kind::exit_requested) return false;
      rec.update([&](Seen& s) { s.exit_requests.push_back(e.exit_code); });
      return !e.exit_code.has_value();
    };
  const int code = shell.run_loop(on_run_event);
  thread.join();
  g_source_remove(timer);
  return code;
}

// Runs a JavaScript snippet in the window's page from the driver thread.
// By default as the program runs scripts for a click, which may open one window.
inline void run_js(LinuxShell& shell, const std::string& label, const std::string& script,
                   kp::ScriptCause cause = kp::ScriptCause::user_input) {
  auto r = shell.evaluate_script(label, script, cause);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
}

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// X windows whose name is exactly `title`, only mapped ones when `visible_only`.
inline std::vector<unsigned long> x_windows_named(const std::string& title, bool visible_only) {
  std::string cmd = "xdotool search ";
  if (visible_only) cmd += "--onlyvisible ";
  cmd += "--name '^" + title + "$' 2>/dev/null";
  std::vector<unsigned long> ids;
  std::string out = command_output(cmd);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    if (end > pos) ids.push_back(std::stoul(out.substr(pos, end - pos)));
    pos = end + 1;
  }
  return ids;
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
// The window's geometry as the X server has it, through xdotool.
inline std::optional<XGeometry> x_geometry(unsigned long id) {
  std::string out = command_output("xdotool getwindowgeometry --shell " + std::to_string(id));
  XGeometry g;
  int found = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value, ++found;
      if (key == "Y") g.y = value, ++found;
      if (key == "WIDTH") g.width = value, ++found;
      if (key == "HEIGHT") g.height = value, ++found;
    }
    pos = end + 1;
  }
  if (found != 4) return std::nullopt;
  return g;
}

// Waits until the X server has the window at this position (or with this size, for -1 x/y).
inline bool wait_x_geometry(unsigned long id, XGeometry want, bool position) {
  return wait_for([&] {
    auto g = x_geometry(id);
    if (!g) return false;
    return position ? g->x == want.x && g->y == want.y : g->width == want.width && g->height == want.height;
  });
}

// Waits for a window event of this label and kind that `match` accepts.
inline bool wait_event(Recorder& rec, const std::string& label, kp::WindowEventKind kind,
                       const std::function<bool(const kp::WindowEvent&)>& match) {
  return rec.wait([&](const Seen& s) {
    for (const auto& e : s.events)
      if (e.label == label && e.kind == kind && match(e)) return true;
    return false;
  });
}

// Asks the window to close the way a window manager does: WM_DELETE_WINDOW.
inline void x_request_close(unsigned long id) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, id, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}
#undef None
#undef Bool
#undef Status
#undef Always
#undef Success

inline std::filesystem::path artifact_dir() {
  std::filesystem::path dir = std::filesystem::path(KORVANE_BUILD_DIR) / "test-artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// An answer of the loopback server.
struct HttpReply {
  HttpReply(std::string body_text = {}, std::string type = "text/html",
            std::vector<std::pair<std::string, std::string>> extra = {})
      : body(std::move(body_text)), content_type(std::move(type)), headers(std::move(extra)) {}
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Routes = std::map<std::string, HttpReply>;

// An HTTP server on 127.0.0.1 that answers each path from its routes (any other path gets the
// fallback) and counts the requests per path, the query included.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string body) : LoopbackServer({}, HttpReply(std::move(body))) {}
  explicit LoopbackServer(Routes routes, HttpReply fallback = {})
      : routes_(std::move(routes)), fallback_(std::move(fallback)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(path);
    return it == paths_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The engine may open a connection ahead of a request it never sends.
      timeval patience{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
      char buffer[4096];
      const ssize_t n = ::recv(client, buffer, sizeof(buffer) - 1, 0);
      if (n <= 0) {
        ::close(client);
        continue;
      }
      std::string request(buffer, static_cast<size_t>(n));
      std::string path = "/";
      if (auto sp = request.find(' '); sp != std::string::npos) {
        auto end = request.find(' ', sp + 1);
        path = request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
      }
      {
        std::lock_guard lock(mutex_);
        ++paths_[path];
      }
      ++requests_;
      auto it = routes_.find(path.substr(0, path.find('?')));
      const HttpReply& reply = it == routes_.end() ? fallback_ : it->second;
      std::string text = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.content_type +
                         "\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\n";
      for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
      text += "\r\n" + reply.body;
      ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  Routes routes_;
  HttpReply fallback_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, int> paths_;
  std::thread thread_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

// Makes a test program the desktop's default handler for web URLs; it writes the URL it was
// given into the returned file. Uses the private folders of `private_folders`.
inline std::filesystem::path install_test_browser() {
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path opened = data.parent_path() / "opened.txt";
  const std::filesystem::path script = data.parent_path() / "opener.sh";
  write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(data / "applications");
  write_text(data / "applications" / "korvane-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_text(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=korvane-test-opener.desktop\n"
             "x-scheme-handler/http=korvane-test-opener.desktop\n");
  return opened;
}

// A real click of the pointer, through the X server, at this point of the window.
inline void x_click(unsigned long window, int x, int y) {
  command_output("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
                 std::to_string(y) + " click 1");
}

// Starts this test program again with these arguments; -1 when it cannot be started.
inline pid_t spawn_self(std::vector<std::string> args) {
  args.insert(args.begin(), "/proc/self/exe");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Parent and command name of every process, from /proc.
inline std::map<int, std::pair<int, std::string>> process_table() {
  std::map<int, std::pair<int, std::string>> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    table[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
  }
  return table;
}

// The web processes (WebKitWebProcess) that descend from this test process.
inline std::vector<int> web_processes() {
  const auto table = process_table();
  std::vector<int> out;
  for (const auto& [pid, info] : table) {
    if (!info.second.starts_with("WebKitWebProces")) continue;
    for (int p = info.first; p > 1 && table.contains(p); p = table.at(p).first)
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

}  // namespace shell_test

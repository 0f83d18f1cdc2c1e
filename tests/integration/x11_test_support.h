#pragma once
// Plain Xlib helpers for the capture and input tests under the private virtual desktop: the
// facilities under test, a connection of the test's own, override-redirect windows (no window
// manager needed) with their events, and a second X server with extensions left out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_input.h"
#include "platform/linux/x11_screen.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace x11_test {

using namespace std::chrono_literals;
namespace kp = korvane::platform;
namespace kl = korvane::platform::linux_layer;

inline std::unique_ptr<kl::X11Screen> open_screen() {
  auto connection = kl::X11Connection::open();
  if (!connection) return nullptr;
  return std::make_unique<kl::X11Screen>(std::move(*connection));
}

inline std::unique_ptr<kl::X11Input> open_input() {
  auto connection = kl::X11Connection::open();
  if (!connection) return nullptr;
  return std::make_unique<kl::X11Input>(std::move(*connection));
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The test's own connection.
class TestDisplay {
 public:
  TestDisplay() : display_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

 private:
  Display* display_;
};

// A 24-bit TrueColor pixel value, as Xvfb's default visual has it.
inline unsigned long rgb(uint8_t r, uint8_t g, uint8_t b) {
  return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b;
}

inline kp::PhysicalPosition pointer_position(Display* d) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

// An override-redirect window, mapped at once and destroyed with the object.
class TestWindow {
 public:
  TestWindow(Display* d, kp::Rect rect, long event_mask, unsigned long background = 0) : display_(d) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = background;
    attributes.event_mask = event_mask | StructureNotifyMask;
    id_ = XCreateWindow(d, DefaultRootWindow(d), rect.x, rect.y, static_cast<unsigned>(rect.width),
                        static_cast<unsigned>(rect.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(d, id_);
    mapped_ =
        wait_event([&](const XEvent& e) { return e.type == MapNotify && e.xmap.window == id_; }).has_value();
  }
  ~TestWindow() {
    XDestroyWindow(display_, id_);
    XSync(display_, False);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Window id() const { return id_; }
  bool mapped() const { return mapped_; }

  void focus() {
    XSetInputFocus(display_, id_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // The first event that `match` accepts within `limit`; keyboard map changes seen on the way
  // refresh this connection's copy, as any client does.
  std::optional<XEvent> wait_event(const std::function<bool(const XEvent&)>& match,
                                   std::chrono::milliseconds limit = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (match(e)) return e;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Every event of the given types that arrives until none has come for `quiet`.
  std::vector<XEvent> events_of(std::vector<int> types, std::chrono::milliseconds quiet = 200ms) {
    std::vector<XEvent> out;
    while (
        auto e = wait_event(
            [&](const XEvent& ev) { return std::find(types.begin(), types.end(), ev.type) != types.end(); },
            quiet))
      out.push_back(*e);
    return out;
  }

 private:
  Display* display_;
  Window id_ = 0;
  bool mapped_ = false;
};

// A second X server, started with some extensions left out, and DISPLAY pointing at it while
// the object lives.
class BareServer {
 public:
  explicit BareServer(std::vector<std::string> disabled_extensions) {
    std::string folder_template = (std::filesystem::temp_directory_path() / "x11-bare-XXXXXX").string();
    if (!mkdtemp(folder_template.data())) return;
    folder_ = folder_template;
    const std::string display_file = folder_ + "/display";
    // -noreset: without it the server resets when its last client goes, and a connection made
    // meanwhile (the test's next one) is refused.
    std::vector<std::string> args = {"Xvfb",       "-displayfd", "3",   "-screen", "0",
                                     "640x480x24", "-nolisten",  "tcp", "-noreset"};
    for (const auto& e : disabled_extensions) {
      args.push_back("-extension");
      args.push_back(e);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 3, display_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) return;
    std::string number;
    wait_for([&] {
      std::ifstream in(display_file);
      return static_cast<bool>(std::getline(in, number)) && !number.empty();
    });
    if (number.empty()) return;
    if (const char* old = std::getenv("DISPLAY")) previous_display_ = old;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = true;
  }
  ~BareServer() {
    if (previous_display_) setenv("DISPLAY", previous_display_->c_str(), 1);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::optional<std::string> previous_display_;
  bool ready_ = false;
};

}  // namespace x11_test

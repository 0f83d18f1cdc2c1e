#pragma once
// Plain Xlib helpers for the capture and input tests under the private virtual desktop: the
// facilities under test, a connection of the test's own, override-redirect windows (no window
// manager needed) with their events, devices that play this PC's own keyboard and mouse, and a
// second X server with extensions left out.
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
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace x11_test {

using namespace std::chrono_literals;
namespace kp = korvane::platform;
namespace kl = korvane::platform::linux_layer;

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The input state the screen and the input share, once it has settled (the bus answers whether a
// locker is there within milliseconds).
// A connection of our own to the display DISPLAY names; a failure says why.
inline std::unique_ptr<kl::X11Connection> open_connection() {
  auto connection = kl::X11Connection::open();
  if (!connection) {
    ADD_FAILURE() << connection.error().message;
    return nullptr;
  }
  return std::move(*connection);
}

inline std::shared_ptr<kl::InputStateWatch> open_state_watch() {
  auto connection = open_connection();
  if (!connection) return nullptr;
  auto watch = kl::InputStateWatch::start(std::move(connection));
  wait_for([&] { return watch->state() != kp::InputState::unknown; }, 2s);
  return watch;
}

inline std::unique_ptr<kl::X11Screen> open_screen(std::shared_ptr<kl::InputStateWatch> watch = nullptr) {
  if (!watch) watch = open_state_watch();
  auto connection = open_connection();
  if (!connection || !watch) return nullptr;
  return std::make_unique<kl::X11Screen>(std::move(connection), std::move(watch));
}

inline std::unique_ptr<kl::X11Input> open_input(std::shared_ptr<kl::InputStateWatch> watch = nullptr) {
  if (!watch) watch = open_state_watch();
  auto connection = open_connection();
  auto local = open_connection();
  if (!connection || !local || !watch) return nullptr;
  return std::make_unique<kl::X11Input>(std::move(connection), std::move(local), std::move(watch));
}

// Whether `e` is XKB's news of a keyboard map change.
inline bool xkb_map_notify(Display* d, const XEvent& e) {
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor)) return false;
  return e.type == event_base && reinterpret_cast<const XkbAnyEvent&>(e).xkb_type == XkbMapNotify;
}

// The test's own connection.
class TestDisplay {
 public:
  // Hears of every keyboard map change, as a toolkit does through XKB.
  TestDisplay() : display_(XOpenDisplay(nullptr)) {
    if (display_) XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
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
        if (xkb_map_notify(display_, e)) XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&e));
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

// A keyboard and a mouse that stand in for this PC's own: a master device pair of their own
// (made with XIChangeHierarchy), driven through its XTest devices, which are not the core
// pointer's and keyboard's that injected input goes through. Removed with the object.
class LocalDevices {
 public:
  LocalDevices() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    int major = 2, minor = 2;
    if (XIQueryVersion(display_, &major, &minor) != Success) return;
    static int made = 0;
    name_ = "local" + std::to_string(getpid()) + "-" + std::to_string(made++);
    XIAddMasterInfo add{XIAddMaster, name_.data(), True, True};
    XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(display_, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
      const std::string device = devices[i].name;
      if (device == name_ + " pointer") master_ = devices[i].deviceid;
      if (device == name_ + " XTEST pointer") pointer_ = XOpenDevice(display_, devices[i].deviceid);
      if (device == name_ + " XTEST keyboard") keyboard_ = XOpenDevice(display_, devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
  }
  ~LocalDevices() {
    if (!display_) return;
    if (pointer_) XCloseDevice(display_, pointer_);
    if (keyboard_) XCloseDevice(display_, keyboard_);
    if (master_) {
      XIRemoveMasterInfo remove{XIRemoveMaster, master_, XIFloating, 0, 0};
      XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    }
    XCloseDisplay(display_);
  }
  LocalDevices(const LocalDevices&) = delete;
  LocalDevices& operator=(const LocalDevices&) = delete;
  bool ready() const { return pointer_ && keyboard_; }

  // The mouse moves a little.
  void move() {
    int axes[2] = {3, 2};
    XTestFakeDeviceMotionEvent(display_, pointer_, True, 0, axes, 2, CurrentTime);
    XSync(display_, False);
  }
  void key(unsigned code, bool down) {
    XTestFakeDeviceKeyEvent(display_, keyboard_, code, down, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }
  void button(unsigned button, bool down) {
    XTestFakeDeviceButtonEvent(display_, pointer_, button, down, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  std::string name_;
  int master_ = 0;
  XDevice* pointer_ = nullptr;
  XDevice* keyboard_ = nullptr;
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

// ctest-label: gui
// The real program under the test's virtual desktop: the settings window created hidden, shown
// unless --hidden, a second start handing over, closing hiding, the page drawing get_state.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "platform/linux/linux_processes.h"
#include "process_harness.h"
#include "program_harness.h"

// X11 last: its macros (None, Bool, Status) clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace korvane::testing;
using korvane::platform::ChildProcess;
using korvane::platform::linux_layer::LinuxProcesses;

// Windows come and go while the test looks at them: a vanished one is no error.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

struct Display_ {
  Display_() { XSetErrorHandler(ignore_x_errors); }
  Display* d = XOpenDisplay(nullptr);
  ~Display_() {
    if (d) XCloseDisplay(d);
  }
};

struct Found {
  Window window = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};

std::string window_name(Display* d, Window w) {
  XTextProperty prop;
  std::string name;
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  if (XGetTextProperty(d, w, &prop, net_wm_name) && prop.value) {
    name.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
  } else if (XGetWMName(d, w, &prop) && prop.value) {
    name.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return name;
}

// The top-level window titled `title`, mapped or not.
std::optional<Found> find_window(const std::string& title) {
  Display_ x;
  if (!x.d) return std::nullopt;
  Window root = DefaultRootWindow(x.d), parent, *children = nullptr;
  unsigned n = 0;
  std::optional<Found> found;
  if (!XQueryTree(x.d, root, &root, &parent, &children, &n)) return std::nullopt;
  for (unsigned i = 0; i < n; ++i) {
    if (window_name(x.d, children[i]) != title) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.d, children[i], &a)) continue;
    Found f{children[i], a.map_state == IsViewable, a.x, a.y, a.width, a.height};
    if (!found || (f.mapped && !found->mapped)) found = f;
  }
  if (children) XFree(children);
  return found;
}

void request_close(Window w) {
  Display_ x;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.d, w, False, NoEventMask, &e);
  XFlush(x.d);
}

// Pixels of the page's accent colour (#b9a2ff) inside the window. The page shows it only once
// it has drawn a snapshot with live view allowed (its check box), so it tells the real state
// from the page as loaded.
size_t accent_pixels(const Found& f) {
  Display_ x;
  XImage* img = XGetImage(x.d, DefaultRootWindow(x.d), f.x, f.y, f.width, f.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  size_t n = 0;
  auto near = [](unsigned long v, int want) { return std::abs(static_cast<int>(v & 0xff) - want) <= 12; };
  for (int yy = 0; yy < f.height; ++yy)
    for (int xx = 0; xx < f.width; ++xx) {
      unsigned long p = XGetPixel(img, xx, yy);
      if (near(p >> 16, 0xb9) && near(p >> 8, 0xa2) && near(p, 0xff)) ++n;
    }
  XDestroyImage(img);
  return n;
}

class Program : public ::testing::Test {
 protected:
  TempDir data;
  LinuxProcesses processes;

  // Starts the program; `scenario` (when not empty) is what its substitute client does.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& scenario = {}) {
    return start_program(processes, data.path(), std::move(args), scenario);
  }

  void TearDown() override {
    if (first_) (void)first_->kill();
    // The substitute client notes every line or file of the wrong form that the program gave it.
    EXPECT_FALSE(read_text(data.path() / "korvane" / "substitute-violations.txt"))
        << "the client saw what the program must not send";
  }

  void end_with_a_signal(const std::string& reply);

  std::unique_ptr<ChildProcess> first_;
};

TEST_F(Program, ShowsTheSettingsWindowCentredAtItsSize) {
  first_ = start({});
  ASSERT_TRUE(first_);
  std::optional<Found> w;
  ASSERT_TRUE(eventually([&] { return (w = find_window("Korvane")) && w->mapped; }, 20s));
  EXPECT_EQ(w->width, 520);
  EXPECT_EQ(w->height, 720);
  EXPECT_NEAR(w->x, (1920 - 520) / 2, 2);
  EXPECT_NEAR(w->y, (1080 - 720) / 2, 2);

  // The page draws a snapshot from the program's own get_state (live view is on by default).
  EXPECT_TRUE(eventually([&] { return accent_pixels(*w) > 20; }, 20s));
  fs::create_directories(build_dir() / "test-artifacts");
  std::string shot = "import -window root -crop 520x720+" + std::to_string(w->x) + "+" +
                     std::to_string(w->y) + " " +
                     (build_dir() / "test-artifacts" / "settings-window.png").string();
  EXPECT_EQ(std::system(shot.c_str()), 0);

  // Closing hides the window; the program stays.
  request_close(w->window);
  EXPECT_TRUE(eventually([&] {
    auto now = find_window("Korvane");
    return !now || !now->mapped;
  }));
  auto status = first_->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the program ended when its window closed";
}

TEST_F(Program, HiddenStartStaysHiddenUntilASecondStartShowsIt) {
  first_ = start({"--hidden"});
  ASSERT_TRUE(first_);
  // Give it time to come up; nothing may show.
  std::this_thread::sleep_for(3s);
  auto hidden = find_window("Korvane");
  EXPECT_TRUE(!hidden || !hidden->mapped);
  auto status = first_->try_wait();
  ASSERT_TRUE(status);
  ASSERT_FALSE(status->has_value()) << "the first program ended";

  auto second = start({});
  ASSERT_TRUE(second);
  auto code = second->wait_for(20s);
  ASSERT_TRUE(code);
  ASSERT_TRUE(code->has_value()) << "the second start did not end";
  EXPECT_EQ(**code, 0);
  std::optional<Found> w;
  EXPECT_TRUE(eventually([&] { return (w = find_window("Korvane")) && w->mapped; }, 10s));
}

// A session that ends, or a service manager, sends SIGTERM: the client must not outlive the
// program, and the program ends with 0. A client that does not answer is ended all the same.
void Program::end_with_a_signal(const std::string& reply) {
  const fs::path record = data.path() / "received.txt";
  first_ = start({"--hidden"}, R"({"record": ")" + record.string() + R"(", "reply": )" + reply + "}");
  ASSERT_TRUE(first_);
  // The client's presence file names its process.
  pid_t client = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(data.path() / "korvane" / "machine-privacy-tray", ec)) {
          const std::string name = f.path().filename().string();
          if (name.starts_with("tray-") && name.ends_with(".json") &&
              name.find("request") == std::string::npos)
            client = std::stoi(name.substr(5));
        }
        return client != 0;
      },
      20s));
  ASSERT_EQ(::kill(static_cast<pid_t>(first_->pid()), SIGTERM), 0);
  auto code = first_->wait_for(30s);
  ASSERT_TRUE(code);
  ASSERT_TRUE(code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 0);
  first_.reset();
  const auto received = read_text(record).value_or("");
  EXPECT_NE(received.find(" stop\n"), std::string::npos) << received;
  EXPECT_TRUE(eventually(
      [&] {
        auto state = process_state(client);
        return !state || *state == 'Z';
      },
      10s))
      << "the client outlived the program";
}

TEST_F(Program, ASignalToEndStopsTheClientAndExitsWithZero) {
  end_with_a_signal("{}");
}

TEST_F(Program, ASignalToEndEndsAClientThatDoesNotAnswer) {
  end_with_a_signal(R"({"*": {"answer": null, "exit": null}})");
}

}  // namespace

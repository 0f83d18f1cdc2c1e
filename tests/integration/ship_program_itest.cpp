// ctest-label: gui
// The ship in the real program under a window manager, driven by the test service's ship page:
// the closed circle at the work area's bottom-right and its X shape, the badge, a drag through
// the window manager whose corner the open panel keeps and the settings file remembers, report
// and media popouts in viewers the page closes while the ship stops floating above them, the
// open panel resized from its top and left edges through the window manager and remembered
// across a restart, and the sign-in page at the sign-in size; typing into the ship, also after a
// notification's click brought it forward; a notification mode chosen in the tray reaching the
// open ship page; what the page's frames and its scripts' navigations open (nothing), and what
// one click opens (one window). The desktop has a picture, so the
// screenshots and the pixel checks show what the shapes let through.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "program_harness.h"
#include "program_windows.h"
#include "test_service.h"
#include "tray_test_bus.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace korvane::testing {
namespace {

using nlohmann::json;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.x << "," << b.y << " " << b.width << "x" << b.height;
}

using Rgb = std::array<int, 3>;

// One pixel of an image file, or {-1,-1,-1} when it cannot be read.
Rgb pixel(const fs::path& image, int x, int y) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  std::istringstream in(command_output("convert '" + image.string() + "' -format '%[fx:int(255*" + at +
                                       ".r+0.5)] %[fx:int(255*" + at + ".g+0.5)] %[fx:int(255*" + at +
                                       ".b+0.5)]' info: 2>/dev/null"));
  Rgb out{-1, -1, -1};
  in >> out[0] >> out[1] >> out[2];
  return out;
}

::testing::AssertionResult near(const Rgb& seen, const Rgb& expected) {
  for (size_t i = 0; i < 3; ++i)
    if (seen[i] < 0 || std::abs(seen[i] - expected[i]) > 3)
      return ::testing::AssertionFailure() << "saw " << ::testing::PrintToString(seen) << ", expected "
                                           << ::testing::PrintToString(expected);
  return ::testing::AssertionSuccess();
}

// Holds the left button down at `from` and pulls the pointer by (dx, dy) in ten steps through
// XTest, as a user does, then lets go.
void press_and_pull(int from_x, int from_y, int dx, int dy) {
  auto run = [](const std::string& line) { (void)std::system(("xdotool " + line).c_str()); };
  run("mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) +
      " sleep 0.2 mousedown 1 sleep 0.5");
  for (int step = 1; step <= 10; ++step)
    run("mousemove " + std::to_string(from_x + dx * step / 10) + " " +
        std::to_string(from_y + dy * step / 10) + " sleep 0.05");
  run("sleep 0.2 mouseup 1");
}

// The test's own X connection: windows by title, their place, shape and window-manager state.
class Desktop {
 public:
  Desktop() : d_(XOpenDisplay(nullptr)) {}
  ~Desktop() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  // The mapped client window with exactly this title, or 0.
  Window find(const std::string& title) {
    const std::string out =
        command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
    return out.empty() ? 0 : std::stoul(out);
  }
  Box box(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  // The bounding shape's rectangles, relative to the window.
  std::vector<XRectangle> shape(Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d_, w, ShapeBounding, &count, &ordering);
    std::vector<XRectangle> out(rects, rects + (rects ? count : 0));
    if (rects) XFree(rects);
    return out;
  }
  std::vector<std::string> states(Window w) {
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &n, &rest, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        char* name = XGetAtomName(d_, atoms[i]);
        out.emplace_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return out;
  }
  bool has_state(Window w, const std::string& state) {
    auto all = states(w);
    return std::find(all.begin(), all.end(), state) != all.end();
  }
  Box screen() { return {0, 0, DisplayWidth(d_, 0), DisplayHeight(d_, 0)}; }
  // A plain window of the test's own, shown under the name, for the focus to go elsewhere.
  Window open_window(const std::string& name) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, 0, 0xffffff);
    XStoreName(d_, w, name.c_str());
    XSelectInput(d_, w, KeyPressMask);
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }

  // Clients ask the window manager for a move or an edge resize with a _NET_WM_MOVERESIZE
  // message to the root window, which every client that watches the root's substructure sees too.
  void watch_requests() {
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  // The directions of the moves and resizes asked for the window since the last call.
  std::vector<long> move_resize_requests(Window w) {
    XSync(d_, False);
    const Atom moveresize = XInternAtom(d_, "_NET_WM_MOVERESIZE", False);
    std::vector<long> out;
    while (XPending(d_)) {
      XEvent e{};
      XNextEvent(d_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == moveresize && e.xclient.window == w)
        out.push_back(e.xclient.data.l[2]);
    }
    return out;
  }
  Box work_area() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    Box out{0, 0, DisplayWidth(d_, 0), DisplayHeight(d_, 0)};
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_WORKAREA", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &n, &rest, &data) == Success &&
        data && n >= 4) {
      auto* v = reinterpret_cast<long*>(data);
      out = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
    }
    if (data) XFree(data);
    return out;
  }

 private:
  Display* d_;
};

// _NET_WM_MOVERESIZE directions.
constexpr long size_top_left = 0, size_top = 1, size_left = 7, move = 8;

// Whether the shape is the closed ship's circle: 70 pixels across, 3 pixels in from the right
// and bottom of the 84-pixel window, round (its rows narrow towards top and bottom).
::testing::AssertionResult is_circle(const std::vector<XRectangle>& rects) {
  if (rects.empty()) return ::testing::AssertionFailure() << "no shape";
  int left = 1 << 20, top = 1 << 20, right = 0, bottom = 0, middle_width = 0, top_width = 1 << 20;
  for (const auto& r : rects) {
    left = std::min<int>(left, r.x);
    top = std::min<int>(top, r.y);
    right = std::max<int>(right, r.x + r.width);
    bottom = std::max<int>(bottom, r.y + r.height);
  }
  for (const auto& r : rects) {
    if (r.y <= 46 && r.y + r.height > 46) middle_width = std::max<int>(middle_width, r.width);
    if (r.y == top) top_width = std::min<int>(top_width, r.width);
  }
  if (std::abs(left - 11) > 1 || std::abs(top - 11) > 1 || std::abs(right - 81) > 1 ||
      std::abs(bottom - 81) > 1)
    return ::testing::AssertionFailure()
           << "extents " << left << "," << top << " to " << right << "," << bottom;
  if (middle_width < 68 || top_width > 30)
    return ::testing::AssertionFailure()
           << "not round: middle row " << middle_width << ", top row " << top_width;
  return ::testing::AssertionSuccess();
}

// The test page's colours: the circle, the badge and the open panel.
constexpr Rgb dot_colour{0x2a, 0x7d, 0xe1};
constexpr Rgb badge_colour{0xe2, 0x3b, 0x3b};
constexpr Rgb panel_colour{0xf4, 0xf1, 0xea};

// A host of the outside world, served by the test service too.
constexpr char other_host[] = "elsewhere.test";

// The X window that has the keyboard focus.
unsigned long focused_window() {
  const std::string out = command_output("xdotool getwindowfocus 2>/dev/null");
  return out.empty() ? 0 : std::stoul(out);
}

// How many mapped windows have exactly this title.
size_t windows_named(const std::string& title) {
  std::istringstream in(command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

void click_at(int x, int y) {
  (void)std::system(
      ("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1").c_str());
}

class ShipProgram : public ::testing::Test {
 protected:
  TempDir data;
  TestService service{{.hosts = {std::string(context::deployment_values().service_host), other_host}}};
  platform::linux_layer::LinuxProcesses processes;
  std::unique_ptr<platform::ChildProcess> wm;
  // Kept open: a window manager that writes to a closed pipe dies of SIGPIPE.
  std::unique_ptr<platform::ReadPipe> wm_output;
  std::unique_ptr<platform::ChildProcess> program;
  Desktop x;
  json commands = json::object();
  fs::path picture;

  void SetUp() override {
    ASSERT_TRUE(service.running());
    ASSERT_TRUE(x.open());
    x.watch_requests();
    platform::SpawnSpec spec;
    spec.program = "/usr/bin/openbox";
    spec.args = {"--sm-disable"};
    spec.environment = environment_with({});
    auto spawned = processes.spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error().message;
    wm = std::move(spawned->process);
    wm_output = std::move(spawned->stdout_pipe);
    ASSERT_TRUE(eventually(
        [] {
          return !command_output("xprop -root _NET_SUPPORTING_WM_CHECK").empty() &&
                 command_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                     std::string::npos;
        },
        10s));
    ASSERT_NO_FATAL_FAILURE(set_desktop_picture());
    service.configure({{"commands", commands}});
    install_browser();
    if (const json settings = initial_settings(); !settings.is_null())
      write_text(data.path() / "korvane" / "desktop-app.json", settings.dump());
    program = start();
    ASSERT_TRUE(program);
  }
  // The settings file the program finds at its start; none by default.
  virtual json initial_settings() const { return nullptr; }
  std::unique_ptr<platform::ChildProcess> start() {
    return start_program(processes, data.path(), {"--hidden"}, {},
                         {{"KORVANE_TEST_CONNECT_TO", service.connect_to()},
                          {"KORVANE_TEST_CA_FILE", service.ca_file().string()},
                          {"XDG_DATA_HOME", (data.path() / "xdg-data").string()},
                          {"XDG_CONFIG_HOME", (data.path() / "xdg-config").string()}});
  }
  // The desktop's browser for the program: it writes down each URL it is given.
  void install_browser() {
    const fs::path opener = data.path() / "browser.sh";
    write_text(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                           (data.path() / "browser-opened.txt").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    write_text(data.path() / "xdg-data" / "applications" / "korvane-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + opener.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(data.path() / "xdg-config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=korvane-test-browser.desktop\n"
               "x-scheme-handler/http=korvane-test-browser.desktop\n");
  }
  // The URLs the program opened in the browser, in order.
  std::vector<std::string> browser_launches() {
    std::vector<std::string> out;
    std::istringstream in(read_text(data.path() / "browser-opened.txt").value_or(""));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  size_t heard_count(const std::string& channel, const std::string& what) {
    return static_cast<size_t>(std::ranges::count(heard(channel), what));
  }
  size_t ship_loads() {
    auto all = heard("ship");
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("load "); }));
  }
  void TearDown() override {
    if (wm) {
      auto ended = wm->try_wait();
      EXPECT_TRUE(ended && !ended->has_value()) << "the window manager ended during the test";
    }
    if (program) {
      (void)::kill(static_cast<pid_t>(program->pid()), SIGTERM);
      (void)program->wait_for(20s);
    }
    if (wm) (void)wm->kill();
  }

  // A gradient under a checkerboard as the root window's background, so that whatever a shape
  // leaves out shows the picture and not one flat colour.
  void set_desktop_picture() {
    const Box screen = x.screen();
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    picture = data.path() / "desktop.png";
    ASSERT_EQ(
        std::system(("convert -size " + size + " 'gradient:#3a6ea5-#f4a259' \\( -size " + size +
                     " tile:pattern:checkerboard \\) -compose blend -define compose:args=25 -composite '" +
                     picture.string() + "'")
                        .c_str()),
        0);
    // display leaves the picture on the root and exits with 1 all the same: the pixels tell.
    (void)std::system(("display -window root '" + picture.string() + "'").c_str());
    const fs::path root = data.path() / "root.png";
    ASSERT_EQ(std::system(("import -window root '" + root.string() + "'").c_str()), 0);
    for (const auto& [px, py] : {std::pair{10, 10}, std::pair{screen.width - 10, screen.height - 10}})
      EXPECT_TRUE(near(pixel(root, px, py), pixel(picture, px, py))) << "the root at " << px << "," << py;
    EXPECT_FALSE(near(pixel(picture, 10, 10), pixel(picture, screen.width - 10, screen.height - 10)))
        << "the picture is one colour";
  }
  // The desktop picture at a point of the screen.
  Rgb desktop_at(int sx, int sy) { return pixel(picture, sx, sy); }

  // Appends a command to a page's channel; the page carries it out within a poll.
  void send(const std::string& channel, const std::string& command) {
    commands[channel].push_back(command);
    service.configure({{"commands", commands}});
  }
  // The events a page reported, as "event detail".
  std::vector<std::string> heard(const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
      if (!r.path.starts_with("/portal-test/heard?")) continue;
      std::string query = r.path.substr(19);
      std::map<std::string, std::string> pairs;
      std::istringstream in(query);
      for (std::string pair; std::getline(in, pair, '&');) {
        auto eq = pair.find('=');
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        std::string decoded;
        for (size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '+') {
            decoded += ' ';
          } else if (value[i] == '%' && i + 2 < value.size()) {
            decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            decoded += value[i];
          }
        }
        pairs[pair.substr(0, eq)] = decoded;
      }
      if (pairs["channel"] == channel) out.push_back(pairs["event"] + " " + pairs["detail"]);
    }
    return out;
  }
  bool heard_applied(const std::string& channel, const std::string& command) {
    auto all = heard(channel);
    return std::find(all.begin(), all.end(), "applied " + command) != all.end();
  }
  // The window's box and 20 pixels around it, saved under the name. A window pixel (wx, wy) is at
  // (wx + 20, wy + 20) of the file.
  fs::path screenshot(const std::string& name, Box b) {
    fs::create_directories(build_dir() / "test-artifacts");
    const fs::path file = build_dir() / "test-artifacts" / name;
    const std::string shot = "import -window root -crop " + std::to_string(b.width + 40) + "x" +
                             std::to_string(b.height + 40) + "+" + std::to_string(b.x - 20) + "+" +
                             std::to_string(b.y - 20) + " +repage " + file.string();
    EXPECT_EQ(std::system(shot.c_str()), 0);
    return file;
  }
  // Whether the screenshot of the window at `b` shows `expected` at window point (wx, wy).
  ::testing::AssertionResult shows(const fs::path& shot, const Box& b, int wx, int wy, const Rgb& expected) {
    auto seen = near(pixel(shot, wx + 20, wy + 20), expected);
    if (!seen) seen << " at window point " << wx << "," << wy << " of " << b;
    return seen;
  }
  // Whether it shows the desktop picture there: the window lets it through.
  ::testing::AssertionResult shows_desktop(const fs::path& shot, const Box& b, int wx, int wy) {
    return shows(shot, b, wx, wy, desktop_at(b.x + wx, b.y + wy));
  }
  std::string portal(const std::string& rest) const { return service.origin() + "/portal" + rest; }
  json settings() {
    return json::parse(read_text(data.path() / "korvane" / "desktop-app.json").value_or("{}"), nullptr,
                       false);
  }
};

TEST_F(ShipProgram, ClosedBadgeDragOpenAndPopouts) {
  // Nothing shows until the page asks for a mode.
  ASSERT_TRUE(eventually([&] { return !heard("ship").empty(); }, 60s)) << "the ship page did not load";
  EXPECT_EQ(heard("ship").front(), R"(load {"ship":3,"toast":true,"notifications":"brief","viewer":null})");
  EXPECT_EQ(x.find("Korvane ship"), 0u);

  send("ship", "Korvane ship|closed");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window ship = x.find("Korvane ship");
  const Box work = x.work_area();
  Box b;
  ASSERT_TRUE(eventually(
      [&] {
        b = x.box(ship);
        return b.width == 84 && b.height == 84 && b.x == work.x + work.width - 12 - 84 &&
               b.y == work.y + work.height - 12 - 84;
      },
      10s))
      << b.x << "," << b.y << " " << b.width << "x" << b.height;
  EXPECT_TRUE(eventually([&] { return is_circle(x.shape(ship)); }, 5s)) << is_circle(x.shape(ship));
  EXPECT_TRUE(x.has_state(ship, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(x.has_state(ship, "_NET_WM_STATE_SKIP_TASKBAR"));
  std::this_thread::sleep_for(300ms);
  const fs::path closed_shot = screenshot("ship-closed.png", b);
  EXPECT_TRUE(shows(closed_shot, b, 46, 46, dot_colour)) << "the circle is not drawn";
  for (const auto& [wx, wy] : {std::pair{2, 2}, std::pair{81, 4}, std::pair{4, 81}, std::pair{15, 15}})
    EXPECT_TRUE(shows_desktop(closed_shot, b, wx, wy)) << "outside the circle";

  // The badge joins a pill above the circle's upper right.
  send("ship", "Korvane ship|closed-badge");
  EXPECT_TRUE(eventually(
      [&] {
        auto rects = x.shape(ship);
        int top = 1 << 20;
        for (const auto& r : rects) top = std::min<int>(top, r.y);
        return !rects.empty() && top <= 10;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  const fs::path badge_shot = screenshot("ship-badge.png", b);
  EXPECT_TRUE(shows(badge_shot, b, 60, 20, badge_colour)) << "the badge is not drawn";
  EXPECT_TRUE(shows(badge_shot, b, 46, 60, dot_colour)) << "the circle is not drawn";
  for (const auto& [wx, wy] : {std::pair{2, 2}, std::pair{30, 8}, std::pair{81, 6}, std::pair{4, 81}})
    EXPECT_TRUE(shows_desktop(badge_shot, b, wx, wy)) << "outside the circle and the pill";

  // "drag" with no button down asks the window manager for nothing: the ship would follow the
  // pointer until a click.
  send("ship", "Korvane ship|closed");
  ASSERT_TRUE(eventually([&] { return is_circle(x.shape(ship)); }, 10s));
  send("ship", "Korvane ship|drag");
  ASSERT_TRUE(eventually([&] { return heard_applied("ship", "Korvane ship|drag"); }, 10s));
  std::this_thread::sleep_for(500ms);
  (void)std::system("xdotool mousemove 400 300 sleep 0.2 mousemove 600 500");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x.move_resize_requests(ship), std::vector<long>{});
  EXPECT_EQ(x.box(ship), b);
  // The page's press sets that title again: another one comes between.
  send("ship", "Korvane ship|closed");
  ASSERT_TRUE(eventually([&] { return heard_count("ship", "applied Korvane ship|closed") == 3; }, 10s));

  // A press on the page starts the window manager's move; the pointer takes the ship along.
  std::this_thread::sleep_for(700ms);  // past the quiet time of the mode command
  press_and_pull(b.x + 42, b.y + 42, -300, -200);
  Box moved;
  ASSERT_TRUE(eventually(
      [&] {
        moved = x.box(ship);
        return moved.x <= b.x - 250 && moved.y <= b.y - 150;
      },
      10s))
      << "the ship did not move: " << moved.x << "," << moved.y;
  EXPECT_EQ(x.move_resize_requests(ship), std::vector<long>{move});
  std::this_thread::sleep_for(300ms);
  moved = x.box(ship);
  const int corner_x = moved.x + 84, corner_y = moved.y + 84;

  // Open keeps the bottom-right corner where the user left it, and writes it down first.
  send("ship", "Korvane ship|open");
  Box open;
  ASSERT_TRUE(eventually(
      [&] {
        open = x.box(ship);
        return open.width == 460 && open.height == 760;
      },
      10s))
      << open.width << "x" << open.height;
  EXPECT_EQ(open.x + open.width, corner_x);
  EXPECT_EQ(open.y + open.height, std::max(corner_y, work.y + 12 + 760));
  EXPECT_TRUE(eventually([&] { return x.shape(ship).size() <= 1u; }, 5s))
      << "the open panel is not the whole rectangle: " << x.shape(ship).size() << " rectangles";
  auto saved = settings();
  EXPECT_EQ(saved["ship_corner"], json::array({corner_x, corner_y})) << saved.dump();
  // A move of the closed ship is no open size.
  EXPECT_TRUE(saved.contains("ship_open_size") && saved["ship_open_size"].is_null()) << saved.dump();
  std::this_thread::sleep_for(300ms);
  const fs::path open_shot = screenshot("ship-open.png", open);
  EXPECT_TRUE(shows(open_shot, open, open.width / 2, open.height / 2, panel_colour))
      << "the panel is not drawn";
  EXPECT_TRUE(shows_desktop(open_shot, open, -10, open.height / 2)) << "beside the panel";

  // A click on a report popout opens a maximized viewer; the ship stops floating while it has the
  // focus.
  send("ship", "press-nav:" + portal("/reports/studio?reader=1&popout=1&report=r1"));
  ASSERT_TRUE(eventually(
      [&] {
        return heard_applied("ship", "press-nav:" + portal("/reports/studio?reader=1&popout=1&report=r1"));
      },
      10s));
  click_at(open.x + open.width / 2, open.y + open.height / 2);
  ASSERT_TRUE(eventually([&] { return x.find("Korvane Report") != 0; }, 30s)) << "no report viewer";
  const Window report = x.find("Korvane Report");
  EXPECT_TRUE(eventually([&] { return x.has_state(report, "_NET_WM_STATE_MAXIMIZED_VERT"); }, 10s));
  EXPECT_TRUE(x.has_state(report, "_NET_WM_STATE_MAXIMIZED_HORZ"));
  EXPECT_FALSE(x.has_state(report, "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(eventually([&] { return !x.has_state(ship, "_NET_WM_STATE_ABOVE"); }, 10s))
      << "focus " << command_output("xdotool getwindowfocus") << " report " << report << " ship " << ship;
  ASSERT_TRUE(eventually([&] { return !heard("r1").empty(); }, 30s));
  EXPECT_EQ(heard("r1").front(), R"(load {"ship":null,"toast":null,"notifications":null,"viewer":true})");
  EXPECT_EQ(x.find("Korvane ship"), ship) << "the ship page stays in the ship";
  send("r1", "Korvane viewer|close");
  EXPECT_TRUE(eventually([&] { return x.find("Korvane Report") == 0; }, 10s)) << "the viewer stayed";
  EXPECT_TRUE(eventually([&] { return x.has_state(ship, "_NET_WM_STATE_ABOVE"); }, 10s))
      << "the ship does not float again";

  // A media popout opens in full screen.
  send("ship", "press-nav:" + portal("/media/view#m1"));
  ASSERT_TRUE(
      eventually([&] { return heard_applied("ship", "press-nav:" + portal("/media/view#m1")); }, 10s));
  click_at(open.x + open.width / 2, open.y + open.height / 2);
  ASSERT_TRUE(eventually([&] { return x.find("Korvane Media") != 0; }, 30s)) << "no media viewer";
  const Window media = x.find("Korvane Media");
  EXPECT_TRUE(eventually([&] { return x.has_state(media, "_NET_WM_STATE_FULLSCREEN"); }, 10s))
      << ::testing::PrintToString(x.states(media));
  ASSERT_TRUE(eventually([&] { return !heard("m1").empty(); }, 30s));
  send("m1", "Korvane viewer|restore");
  EXPECT_TRUE(eventually([&] { return !x.has_state(media, "_NET_WM_STATE_FULLSCREEN"); }, 10s));
  send("m1", "Korvane viewer|close");
  EXPECT_TRUE(eventually([&] { return x.find("Korvane Media") == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return x.has_state(ship, "_NET_WM_STATE_ABOVE"); }, 10s))
      << "the ship does not float again";
}

TEST_F(ShipProgram, TheOpenPanelResizesFromItsEdgesAndKeepsTheSize) {
  ASSERT_TRUE(eventually([&] { return ship_loads() == 1; }, 60s)) << "the ship page did not load";
  send("ship", "Korvane ship|open");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window ship = x.find("Korvane ship");
  const Box work = x.work_area();
  const int corner_x = work.x + work.width - 12, corner_y = work.y + work.height - 12;
  const Box first{corner_x - 460, corner_y - 760, 460, 760};
  ASSERT_TRUE(eventually([&] { return x.box(ship) == first; }, 10s)) << x.box(ship);

  // Outside Open a press on the resize edge moves and resizes nothing, and nothing is saved.
  send("ship", "Korvane ship|pop");
  const Box pop{corner_x - 420, corner_y - 420, 420, 420};
  ASSERT_TRUE(eventually([&] { return x.box(ship) == pop; }, 10s)) << x.box(ship);
  std::this_thread::sleep_for(700ms);  // past the quiet time of the mode command
  press_and_pull(pop.x + 2, pop.y + 2, 70, 50);
  ASSERT_TRUE(eventually(
      [&] {
        return heard_applied("ship", "Korvane ship|pop") &&
               std::ranges::count(heard("ship"), std::string("pressed resize-nw")) == 1;
      },
      5s))
      << ::testing::PrintToString(heard("ship"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x.box(ship), pop);
  EXPECT_EQ(x.move_resize_requests(ship), std::vector<long>{}) << "the window manager was asked";
  send("ship", "Korvane ship|open");
  ASSERT_TRUE(eventually([&] { return x.box(ship) == first; }, 10s)) << x.box(ship);
  auto saved = settings();
  EXPECT_TRUE(saved["ship_corner"].is_null() && saved["ship_open_size"].is_null()) << saved.dump();

  // In Open the window manager resizes from the edge that was pressed while the pointer pulls
  // it; the bottom-right corner stays.
  std::this_thread::sleep_for(700ms);
  struct Pull {
    std::string edge;
    int at_x, at_y, dx, dy;  // the press, in the window, and the pull
    long direction;
    int width, height;  // after it
  };
  const Pull pulls[] = {
      {"resize-nw", 2, 2, 70, 50, size_top_left, 390, 710},
      {"resize-n", 195, 2, 0, 40, size_top, 390, 670},
      {"resize-w", 2, 335, 30, 0, size_left, 360, 670},
      // The open panel's minimum width holds against the pointer.
      {"resize-w", 2, 335, 100, 0, size_left, 340, 670},
  };
  Box resized = first;
  for (const auto& p : pulls) {
    press_and_pull(resized.x + p.at_x, resized.y + p.at_y, p.dx, p.dy);
    const Box expected{corner_x - p.width, corner_y - p.height, p.width, p.height};
    ASSERT_TRUE(eventually([&] { return x.box(ship) == expected; }, 10s))
        << p.edge << ": " << x.box(ship) << "; the page heard " << ::testing::PrintToString(heard("ship"));
    EXPECT_EQ(x.move_resize_requests(ship), std::vector<long>{p.direction}) << p.edge;
    resized = expected;
  }
  const fs::path shot = screenshot("ship-resized.png", resized);
  EXPECT_TRUE(shows(shot, resized, resized.width / 2, resized.height / 2, panel_colour));
  EXPECT_TRUE(shows_desktop(shot, resized, -10, resized.height / 2));

  // The next mode command writes the size and the unchanged corner down; Open comes back at that size.
  send("ship", "Korvane ship|closed");
  ASSERT_TRUE(eventually([&] { return x.box(ship).width == 84; }, 10s)) << x.box(ship);
  saved = settings();
  EXPECT_EQ(saved["ship_open_size"], json::array({340.0, 670.0})) << saved.dump();
  EXPECT_EQ(saved["ship_corner"], json::array({corner_x, corner_y})) << saved.dump();
  EXPECT_EQ(x.box(ship), (Box{corner_x - 84, corner_y - 84, 84, 84}));
  send("ship", "Korvane ship|open");
  EXPECT_TRUE(eventually([&] { return x.box(ship) == resized; }, 10s)) << x.box(ship);

  // So does the next start of the program, from the settings file alone.
  (void)::kill(static_cast<pid_t>(program->pid()), SIGTERM);
  const auto ended = program->wait_for(20s);
  ASSERT_TRUE(ended && *ended) << "the program did not end";
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") == 0; }, 10s));
  commands["ship"] = json::array();
  service.configure({{"commands", commands}});
  program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([&] { return ship_loads() == 2; }, 60s)) << "the ship page did not load again";
  send("ship", "Korvane ship|open");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window again = x.find("Korvane ship");
  EXPECT_TRUE(eventually([&] { return x.box(again) == resized; }, 10s)) << x.box(again);
}

TEST_F(ShipProgram, TheLoginPageLoadsInTheShipAtTheSignInSize) {
  ASSERT_TRUE(eventually([&] { return !heard("ship").empty(); }, 60s)) << "the ship page did not load";
  send("ship", "Korvane ship|closed");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window ship = x.find("Korvane ship");
  ASSERT_TRUE(eventually([&] { return x.box(ship).width == 84; }, 10s));
  send("ship", "nav:" + service.origin() + "/auth/login");
  Box auth;
  EXPECT_TRUE(eventually(
      [&] {
        auth = x.box(ship);
        return auth.width == 460 && auth.height == 760;
      },
      20s))
      << auth.width << "x" << auth.height;
  EXPECT_TRUE(service.has_request("/auth/login"));
  // The sign-in size keeps the corner of the work area's default place.
  const Box work = x.work_area();
  EXPECT_EQ(auth.x + auth.width, work.x + work.width - 12);
  EXPECT_EQ(auth.y + auth.height, work.y + work.height - 12);
}

TEST_F(ShipProgram, TheOpenPanelShrinksBackToTheOtherModes) {
  ASSERT_TRUE(eventually([&] { return !heard("ship").empty(); }, 60s)) << "the ship page did not load";
  send("ship", "Korvane ship|open");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window ship = x.find("Korvane ship");
  ASSERT_TRUE(eventually([&] { return x.box(ship).width == 460 && x.box(ship).height == 760; }, 10s));
  for (const auto& [command, size] :
       {std::pair{"pop", 420}, std::pair{"open", 460}, std::pair{"closed", 84}}) {
    send("ship", std::string("Korvane ship|") + command);
    EXPECT_TRUE(eventually([&, size = size] { return x.box(ship).width == size; }, 10s))
        << command << ": " << x.box(ship).width << "x" << x.box(ship).height;
  }
  // The closed ship is back at its place and shape.
  const Box work = x.work_area();
  const Box closed = x.box(ship);
  EXPECT_EQ(closed.x + closed.width, work.x + work.width - 12);
  EXPECT_EQ(closed.y + closed.height, work.y + work.height - 12);
  EXPECT_TRUE(eventually([&] { return is_circle(x.shape(ship)); }, 5s)) << is_circle(x.shape(ship));
}

// The page's frames load within the page, and its scripts' navigations without any input open
// no viewer, chat window or browser; a click opens one window, however many the page asks for.
TEST_F(ShipProgram, TheShipPageOpensOneWindowPerClickAndNothingByItself) {
  ASSERT_TRUE(eventually([&] { return ship_loads() == 1; }, 60s)) << "the ship page did not load";
  send("ship", "Korvane ship|pop");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window ship = x.find("Korvane ship");
  ASSERT_TRUE(eventually([&] { return x.box(ship).width == 420; }, 10s));

  // Frames of a portal page, of an outside page on the service host and of another host: the
  // first two load within the page. (The test CA is taken only for a page's own load, so the frame
  // of the other host fails its certificate check here; what counts is that it opens nothing.)
  send("ship", "frame:" + portal("/framed-page"));
  send("ship", "frame:" + service.origin() + "/elsewhere/framed");
  send("ship", "frame:https://" + std::string(other_host) + "/portal/outside");
  const auto frame_loaded = [&](const std::string& path) {
    for (const auto& r : service.requests())
      if (r.path == path && r.host == service.service_host()) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return frame_loaded("/portal/framed-page"); }, 20s));
  EXPECT_TRUE(eventually([&] { return frame_loaded("/elsewhere/framed"); }, 20s));
  ASSERT_TRUE(eventually(
      [&] { return heard_applied("ship", "frame:https://" + std::string(other_host) + "/portal/outside"); },
      10s));

  // Thirty navigations from the page's script, with no input at all.
  const std::string outside = "https://" + std::string(other_host);
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    const std::string targets[] = {portal("/media/view#s" + n), outside + "/away/" + n,
                                   portal("/reports/studio?reader=1&popout=1&report=s" + n),
                                   portal("/machines?n=" + n)};
    send("ship", "nav:" + targets[i % 4]);
  }
  send("ship", "Korvane ship|open");  // carried out after the thirty
  ASSERT_TRUE(eventually([&] { return heard_applied("ship", "Korvane ship|open"); }, 60s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(windows_named("Korvane Media"), 0u);
  EXPECT_EQ(windows_named("Korvane Report"), 0u);
  EXPECT_EQ(windows_named("Korvane chat"), 0u);
  EXPECT_EQ(browser_launches(), std::vector<std::string>{});
  EXPECT_EQ(ship_loads(), 1u) << "the ship page was replaced";

  // One click that asks for twenty windows gets one.
  Box open;
  ASSERT_TRUE(eventually([&] { return (open = x.box(ship)).width == 460; }, 10s));
  const std::string burst = portal("/media/view#burst");
  send("ship", "press-open:20:" + burst);
  ASSERT_TRUE(eventually([&] { return heard_applied("ship", "press-open:20:" + burst); }, 10s));
  click_at(open.x + open.width / 2, open.y + open.height / 2);
  ASSERT_TRUE(eventually([&] { return windows_named("Korvane Media") == 1; }, 30s)) << "no viewer";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(windows_named("Korvane Media"), 1u);
  EXPECT_EQ(browser_launches(), std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return !heard("burst").empty(); }, 30s));
  send("burst", "Korvane viewer|close");
  ASSERT_TRUE(eventually([&] { return windows_named("Korvane Media") == 0; }, 10s));

  // A click on a link to another site opens the browser, once.
  send("ship", "press-nav:" + outside + "/clicked");
  ASSERT_TRUE(eventually([&] { return heard_applied("ship", "press-nav:" + outside + "/clicked"); }, 10s));
  click_at(open.x + open.width / 2, open.y + open.height / 2);
  EXPECT_TRUE(eventually([&] { return !browser_launches().empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(browser_launches(), std::vector<std::string>{outside + "/clicked"});
  EXPECT_EQ(ship_loads(), 1u);
}

class ShipWithNotifications : public ShipProgram {
 protected:
  json initial_settings() const override { return {{"notification_mode", "windows"}}; }
};

// The ship is shown without the focus, but takes it as any window does: a click into its page
// types there, and so does the keyboard once a notification's click brought the ship forward.
TEST_F(ShipWithNotifications, TypingReachesTheShipInOpenModeAndAfterANotificationClick) {
  ASSERT_TRUE(eventually([&] { return ship_loads() == 1; }, 60s)) << "the ship page did not load";
  send("ship", "Korvane ship|open");
  ASSERT_TRUE(eventually([&] { return x.find("Korvane ship") != 0; }, 20s)) << "no ship";
  const Window ship = x.find("Korvane ship");
  Box open;
  ASSERT_TRUE(eventually([&] { return (open = x.box(ship)).width == 460 && open.height == 760; }, 10s));
  EXPECT_NE(focused_window(), ship) << "the ship took the focus when it was shown";
  (void)std::system("dunstctl close-all");

  // The text field is at (20, 20) of the panel, 200 x 24.
  click_at(open.x + 60, open.y + 32);
  EXPECT_TRUE(eventually([&] { return focused_window() == ship; }, 10s)) << "focus " << focused_window();
  (void)std::system("xdotool type --delay 60 hello");
  EXPECT_TRUE(eventually([&] { return heard_count("ship", "typed hello") == 1; }, 10s))
      << ::testing::PrintToString(heard("ship"));

  // Another window takes the focus; what is typed there is not the ship's.
  const Window other = x.open_window("Somewhere else");
  (void)std::system(("xdotool windowactivate --sync " + std::to_string(other)).c_str());
  ASSERT_TRUE(eventually([&] { return focused_window() == other; }, 10s)) << "focus " << focused_window();
  (void)std::system("xdotool type --delay 60 zz");
  std::this_thread::sleep_for(500ms);

  // The page's notification, clicked, brings the ship forward with the keyboard.
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  send("ship", "Korvane toast|" + id + "|Ana wrote");
  ASSERT_TRUE(
      eventually([] { return std::atoi(command_output("dunstctl count displayed").c_str()) == 1; }, 20s))
      << "no notification";
  (void)std::system("dunstctl action 0");
  ASSERT_TRUE(eventually([&] { return heard_count("ship", "studio-activate " + id) == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return focused_window() == ship; }, 10s)) << "focus " << focused_window();
  (void)std::system("xdotool type --delay 60 ' again'");
  EXPECT_TRUE(eventually([&] { return heard_count("ship", "typed hello again") == 1; }, 10s))
      << ::testing::PrintToString(heard("ship"));
}

// The ship with a panel on the session bus that shows the tray.
class ShipWithTray : public ShipProgram {
 protected:
  tray_test::TestWatcher watcher;
  tray_test::BusPeer host;

  void SetUp() override {
    // The watcher must be there before the program looks for it.
    ASSERT_TRUE(watcher.start());
    ShipProgram::SetUp();
    // The program's registration waits for the watcher's answer, given while the test turns
    // the main context.
    ASSERT_TRUE(tray_test::spin_until([&] { return !watcher.registrations.empty(); }, 30s))
        << "the tray did not register";
  }
  // Clicks the tray menu's entry with this label; false when there is none.
  bool click_tray(const std::string& label) {
    const std::string item = watcher.registrations.front().service;
    const tray_test::LayoutNode menu = tray_test::menu_layout(host, item);
    const tray_test::LayoutNode* entry = menu.find(label);
    return entry && tray_test::click_menu_entry(host, item, entry->id).value != nullptr;
  }
};

// The page learns a mode chosen after it loaded through the event, without loading again.
TEST_F(ShipWithTray, ANotificationModeChosenInTheTrayReachesTheOpenShipPage) {
  ASSERT_TRUE(eventually([&] { return ship_loads() == 1; }, 60s)) << "the ship page did not load";
  EXPECT_EQ(heard("ship").front(), R"(load {"ship":3,"toast":true,"notifications":"brief","viewer":null})");
  ASSERT_TRUE(click_tray("System default"));
  EXPECT_TRUE(eventually([&] { return heard_count("ship", "studio-notification-mode windows") == 1; }, 20s))
      << ::testing::PrintToString(heard("ship"));
  EXPECT_EQ(settings()["notification_mode"], "windows");
  ASSERT_TRUE(click_tray("Off (keep unread badge)"));
  EXPECT_TRUE(eventually([&] { return heard_count("ship", "studio-notification-mode off") == 1; }, 20s))
      << ::testing::PrintToString(heard("ship"));
  EXPECT_EQ(ship_loads(), 1u);
}

}  // namespace
}  // namespace korvane::testing

// ctest-label: platform
// The X11 screen against the private Xvfb: pictures of known patterns, areas off the screen,
// monitors of a layout made with xrandr, the cursor, and the lock state from the screen saver
// and from a locker on the session bus.
#include <gio/gio.h>

#include "session_locker.h"
#include "x11_test_support.h"

#include <X11/extensions/scrnsaver.h>

namespace {

using namespace x11_test;

struct Colour {
  uint8_t r, g, b;
};

// A 300 x 200 picture: four quadrants and one white pixel at (7, 9).
Colour pattern_at(int x, int y) {
  if (x == 7 && y == 9) return {255, 255, 255};
  if (y < 100) return x < 150 ? Colour{255, 0, 0} : Colour{0, 255, 0};
  return x < 150 ? Colour{0, 0, 255} : Colour{0x12, 0x34, 0x56};
}

// Shows the pattern (or one colour) as the window's background, painted by the server itself.
void paint(Display* d, Window window, std::optional<Colour> only = std::nullopt) {
  Pixmap pixmap =
      XCreatePixmap(d, window, 300, 200, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  auto fill = [&](Colour c, int x, int y, unsigned w, unsigned h) {
    XSetForeground(d, gc, rgb(c.r, c.g, c.b));
    XFillRectangle(d, pixmap, gc, x, y, w, h);
  };
  if (only) {
    fill(*only, 0, 0, 300, 200);
  } else {
    for (int qy = 0; qy < 2; ++qy)
      for (int qx = 0; qx < 2; ++qx) fill(pattern_at(qx * 150, qy * 100), qx * 150, qy * 100, 150, 100);
    fill(pattern_at(7, 9), 7, 9, 1, 1);
  }
  XSetWindowBackgroundPixmap(d, window, pixmap);
  XClearWindow(d, window);
  XFreeGC(d, gc);
  XFreePixmap(d, pixmap);
  XSync(d, False);
}

// Where the pattern's window sits on the screen.
constexpr kp::Rect pattern_window{100, 200, 300, 200};

// Every pixel of `picture` (taken at `area`) against the pattern: blue, green, red, 0.
void expect_pattern(const kp::Picture& picture, kp::Rect area, std::optional<Colour> only = std::nullopt) {
  ASSERT_EQ(picture.width, area.width);
  ASSERT_EQ(picture.height, area.height);
  ASSERT_EQ(picture.stride, 4 * area.width);
  ASSERT_EQ(picture.pixels.size(), static_cast<size_t>(picture.stride) * area.height);
  int wrong = 0;
  for (int y = 0; y < area.height; ++y) {
    auto row = picture.row(y);
    for (int x = 0; x < area.width; ++x) {
      Colour c = only ? *only : pattern_at(area.x + x - pattern_window.x, area.y + y - pattern_window.y);
      const uint8_t* p = &row[4 * x];
      if (p[0] != c.b || p[1] != c.g || p[2] != c.r || p[3] != 0) {
        if (++wrong <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
                        << int(p[2]) << "," << int(p[3]) << ", expected " << int(c.b) << "," << int(c.g)
                        << "," << int(c.r) << ",0";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

bool shows(kl::X11Screen& screen, kp::Rect area, Colour c, int x, int y) {
  auto picture = screen.grab(area);
  if (!picture) return false;
  const uint8_t* p = &picture->row(y)[4 * x];
  return p[0] == c.b && p[1] == c.g && p[2] == c.r;
}

// The pattern's window, painted and on the screen as a grab sees it.
class PatternShown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d);
    window.emplace(d.get(), pattern_window, ExposureMask);
    ASSERT_TRUE(window->mapped());
    paint(d.get(), window->id());
    screen = open_screen();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(wait_for([&] { return shows(*screen, pattern_window, {255, 255, 255}, 7, 9); }));
  }
  TestDisplay d;
  std::optional<TestWindow> window;
  std::unique_ptr<kl::X11Screen> screen;
};

TEST_F(PatternShown, GrabsTheDrawnPatternExactly) {
  // Areas of different sizes, one after the other (each makes a new shared image), and offsets
  // that cross the quadrants' edges and the single pixel.
  const kp::Rect areas[] = {
      pattern_window,       {240, 290, 20, 20},  // the corner where the four quadrants meet
      {107, 209, 1, 1},                          // the white pixel alone
      {100, 200, 300, 200},                      // the first size again
      {101, 201, 13, 11},                        // an odd size around the white pixel
  };
  for (const auto& area : areas) {
    SCOPED_TRACE(testing::Message() << area.x << "," << area.y << " " << area.width << "x" << area.height);
    auto picture = screen->grab(area);
    ASSERT_TRUE(picture) << picture.error().detail.message;
    expect_pattern(*picture, area);
  }

  // The whole screen, with the pattern where the window is.
  auto whole = screen->grab({0, 0, 1920, 1080});
  ASSERT_TRUE(whole) << whole.error().detail.message;
  EXPECT_EQ(whole->width, 1920);
  EXPECT_EQ(whole->stride, 1920 * 4);
  const uint8_t* p = &whole->row(200 + 150)[4 * (100 + 250)];
  EXPECT_EQ((std::vector<uint8_t>(p, p + 4)), (std::vector<uint8_t>{0x56, 0x34, 0x12, 0}));
}

TEST_F(PatternShown, AGrabOfTheSameSizeShowsTheNewContent) {
  expect_pattern(*screen->grab(pattern_window), pattern_window);

  const Colour grey{0x80, 0x81, 0x82};
  paint(d.get(), window->id(), grey);
  ASSERT_TRUE(wait_for([&] { return shows(*screen, pattern_window, grey, 7, 9); }));
  // Into the buffer of an earlier picture, stale bytes and all: every byte is the new picture's.
  std::vector<uint8_t> stale(static_cast<size_t>(pattern_window.width) * pattern_window.height * 4, 0xab);
  const uint8_t* storage = stale.data();
  auto again = screen->grab(pattern_window, std::move(stale));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels.data(), storage) << "the buffer handed in was not reused";
  expect_pattern(*again, pattern_window, grey);
}

// The union of rectangles as one bounding box.
kp::Rect bounds(const std::vector<kp::Rect>& rects) {
  if (rects.empty()) return {};
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const auto& r : rects) {
    x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width), y1 = std::max(y1, r.y + r.height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

TEST_F(PatternShown, ReportsWhereAWindowDrewAndTakesOnlyThatAgain) {
  EXPECT_FALSE(screen->changed_areas()) << "the first answer cannot know what came before";
  const kp::Rect area{50, 150, 500, 300};  // around the window
  auto picture = screen->grab(area);
  ASSERT_TRUE(picture);
  auto nothing = screen->changed_areas();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty()) << bounds(*nothing).width << "x" << bounds(*nothing).height;

  const Colour grey{0x80, 0x81, 0x82};
  paint(d.get(), window->id(), grey);
  auto changed = screen->changed_areas();
  ASSERT_TRUE(changed);
  EXPECT_EQ(bounds(*changed), pattern_window) << "a child window's drawing is the screen's change";

  const std::vector<kp::Rect> parts{
      {pattern_window.x - area.x, pattern_window.y - area.y, pattern_window.width, pattern_window.height}};
  ASSERT_TRUE(screen->regrab(area, parts, *picture));
  auto whole = screen->grab(area);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(picture->pixels == whole->pixels) << "the part taken again is not what the screen shows";
  expect_pattern(*screen->grab(pattern_window), pattern_window, grey);
  EXPECT_FALSE(screen->regrab(area, std::vector<kp::Rect>{{400, 0, 101, 10}}, *picture))
      << "a part beyond the picture";
}

TEST(X11Screen, AreasNotWithinTheScreenFailAsCopyFailed) {
  auto screen = open_screen();
  ASSERT_TRUE(screen);
  const kp::Rect outside[] = {
      {1900, 1000, 100, 100},  // partly beyond the right and bottom edges
      {-1, 0, 100, 100},       // one column left of the screen
      {0, -5, 100, 100},      {0, 0, 1921, 1080},        {0, 0, 0, 10},
      {0, 0, 10, -1},         {2147483000, 0, 1000, 10},  // would wrap around in 32 bits
  };
  for (const auto& area : outside) {
    SCOPED_TRACE(testing::Message() << area.x << "," << area.y << " " << area.width << "x" << area.height);
    auto picture = screen->grab(area);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, kp::GrabFailure::copy_failed);
    EXPECT_FALSE(picture.error().detail.message.empty());
  }
  // The connection is still good afterwards.
  EXPECT_TRUE(screen->grab({1820, 980, 100, 100}));
}

// Monitors made with xrandr, removed again when the test ends.
class XrandrMonitors : public testing::Test {
 protected:
  void set_monitor(const std::string& arguments) {
    ASSERT_EQ(std::system(("xrandr --setmonitor " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
  }
  void TearDown() override {
    for (const char* name : {"left", "right"})
      std::system((std::string("xrandr --delmonitor ") + name + " >/dev/null 2>&1").c_str());
  }
};

// The screen of the display DISPLAY names now, as its one monitor and the primary one.
void expect_one_primary_monitor(kp::Rect bounds) {
  auto screen = open_screen();
  ASSERT_TRUE(screen);
  auto monitors = screen->monitors();
  ASSERT_TRUE(monitors) << monitors.error().message;
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].bounds, bounds);
  EXPECT_TRUE((*monitors)[0].primary);
}

TEST_F(XrandrMonitors, TheSingleScreenIsPrimaryThoughXvfbMarksNone) {
  expect_one_primary_monitor({0, 0, 1920, 1080});
}

TEST_F(XrandrMonitors, TwoMonitorsComeBackWithTheirRectanglesAndOnePrimary) {
  // "left" takes the output's place, "right" is a monitor without an output.
  set_monitor("left 960/254x1080/286+0+0 screen");
  set_monitor("right 960/254x540/143+960+540 none");
  auto screen = open_screen();
  ASSERT_TRUE(screen);
  auto monitors = screen->monitors();
  ASSERT_TRUE(monitors) << monitors.error().message;
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "left");
  EXPECT_EQ((*monitors)[0].bounds, (kp::Rect{0, 0, 960, 1080}));
  EXPECT_EQ((*monitors)[0].work_area, (*monitors)[0].bounds);
  EXPECT_EQ((*monitors)[1].name, "right");
  EXPECT_EQ((*monitors)[1].bounds, (kp::Rect{960, 540, 960, 540}));
  // The server marks none: the first listed is the primary one.
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_FALSE((*monitors)[1].primary);

  // Marked by the server (which then lists it first), the primary one is that one alone.
  ASSERT_EQ(std::system("xrandr --delmonitor right >/dev/null 2>&1"), 0);
  set_monitor("'*right' 960/254x540/143+960+540 none");
  monitors = screen->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  for (const auto& m : *monitors) EXPECT_EQ(m.primary, m.name == "right") << m.name;
}

TEST(X11Screen, WithoutRandrOrShmTheScreenIsOneMonitorAndGrabsSayWhy) {
  BareServer bare({"RANDR", "MIT-SHM"});
  ASSERT_TRUE(bare.ready());
  expect_one_primary_monitor({0, 0, 640, 480});
  auto screen = open_screen();
  ASSERT_TRUE(screen);
  auto picture = screen->grab({0, 0, 64, 48});
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().kind, kp::GrabFailure::copy_failed);
  EXPECT_NE(picture.error().detail.message.find("MIT-SHM"), std::string::npos)
      << picture.error().detail.message;
}

TEST(X11Screen, CursorImageHasItsSizeHotSpotAndPixels) {
  TestDisplay d;
  ASSERT_TRUE(d);
  auto screen = open_screen();
  ASSERT_TRUE(screen);

  // Whatever shows now: a plausible image with the hot spot inside it.
  auto any = screen->cursor();
  ASSERT_TRUE(any) << any.error().message;
  ASSERT_TRUE(any->has_value());
  EXPECT_GT((*any)->width, 0);
  EXPECT_LE((*any)->width, 256);
  EXPECT_GT((*any)->height, 0);
  EXPECT_LE((*any)->height, 256);
  EXPECT_GE((*any)->hot_x, 0);
  EXPECT_LT((*any)->hot_x, (*any)->width);
  EXPECT_GE((*any)->hot_y, 0);
  EXPECT_LT((*any)->hot_y, (*any)->height);
  EXPECT_EQ((*any)->pixels.size(), static_cast<size_t>((*any)->width) * (*any)->height * 4);

  // A cursor of our own: 16 x 16, the top half red, the bottom half transparent, hot spot (3, 5).
  TestWindow window(d.get(), {500, 500, 200, 200}, 0);
  ASSERT_TRUE(window.mapped());
  std::vector<char> source(32, 0), mask(32, 0);
  for (int i = 0; i < 16; ++i) source[i] = mask[i] = static_cast<char>(0xff);  // rows 0 to 7
  Pixmap source_bits = XCreateBitmapFromData(d.get(), window.id(), source.data(), 16, 16);
  Pixmap mask_bits = XCreateBitmapFromData(d.get(), window.id(), mask.data(), 16, 16);
  XColor red{}, black{};
  red.red = 0xffff;
  Cursor cursor = XCreatePixmapCursor(d.get(), source_bits, mask_bits, &red, &black, 3, 5);
  XDefineCursor(d.get(), window.id(), cursor);
  XWarpPointer(d.get(), None, DefaultRootWindow(d.get()), 0, 0, 0, 0, 600, 610);
  XSync(d.get(), False);

  std::optional<kp::CursorImage> seen;
  ASSERT_TRUE(wait_for([&] {
    auto c = screen->cursor();
    if (!c || !*c || (*c)->width != 16 || (*c)->hot_x != 3) return false;
    seen = **c;
    return true;
  }));
  EXPECT_EQ(seen->height, 16);
  EXPECT_EQ(seen->hot_y, 5);
  EXPECT_EQ(seen->position, (kp::PhysicalPosition{600, 610}));
  auto pixel = [&](int x, int y) {
    const uint8_t* p = &seen->pixels[static_cast<size_t>(4 * (y * 16 + x))];
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{0, 0, 255, 255}));  // blue, green, red, alpha
  EXPECT_EQ(pixel(15, 7), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(0, 8), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(15, 15), (std::vector<uint8_t>{0, 0, 0, 0}));

  XFreeCursor(d.get(), cursor);
  XFreePixmap(d.get(), source_bits);
  XFreePixmap(d.get(), mask_bits);
}

// The test's own handler, there before the layer opens any connection, as the toolkit's would be.
int other_errors = 0;
int count_other_error(Display*, XErrorEvent*) {
  ++other_errors;
  return 0;
}
[[maybe_unused]] const XErrorHandler handler_before_the_layer = XSetErrorHandler(count_other_error);

TEST(X11Connection, ErrorsOfItsOwnCallsAreCaughtAndOthersPassedOn) {
  constexpr Window no_such_window = 0x7ffffff0;
  auto connection = kl::X11Connection::open();
  ASSERT_TRUE(connection);
  const int others_before = other_errors;
  {
    kl::XCalls calls(**connection);
    XDestroyWindow(calls.display(), no_such_window);
    auto error = calls.sync();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;
    EXPECT_FALSE(calls.sync());                       // reported once
    XDestroyWindow(calls.display(), no_such_window);  // left without a sync
  }
  {
    kl::XCalls calls(**connection);
    EXPECT_TRUE(calls.root_rect());
    EXPECT_FALSE(calls.sync()) << "an error of the run before";
  }
  EXPECT_EQ(other_errors, others_before);

  TestDisplay d;
  ASSERT_TRUE(d);
  XDestroyWindow(d.get(), no_such_window);
  XSync(d.get(), False);
  EXPECT_EQ(other_errors, others_before + 1);
}

// The input state follows the locker on the bus by events: GetActive once per owner, then its
// ActiveChanged signals; nothing is asked when the state is read.
TEST(X11Screen, TheInputStateFollowsTheLockersAnswerAndSignals) {
  auto screen = open_screen();
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->input_state(), kp::InputState::reaches_user) << "no locker is no lock";
  {
    SessionLocker locker(SessionLocker::Answer::inactive);
    ASSERT_TRUE(locker.ready());
    ASSERT_TRUE(wait_for([&] { return locker.asked() == 1; }));
    EXPECT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::reaches_user; }));
    locker.set_active(true);
    EXPECT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::locked; }));
    locker.set_active(false);
    EXPECT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::reaches_user; }));
    for (int i = 0; i < 100; ++i) (void)screen->input_state();
    EXPECT_EQ(locker.asked(), 1) << "reading the state asks the locker nothing";
  }
  // The locker left the bus while the screen was open: no owner, no lock.
  EXPECT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::reaches_user; }));
  {
    SessionLocker locker(SessionLocker::Answer::active);
    ASSERT_TRUE(locker.ready());
    EXPECT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::locked; }));
  }
  EXPECT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::reaches_user; }));
}

TEST(X11Screen, ASignalFromAnotherThanTheLockerChangesNothing) {
  SessionLocker locker(SessionLocker::Answer::active);
  ASSERT_TRUE(locker.ready());
  auto screen = open_screen();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(wait_for([&] { return screen->input_state() == kp::InputState::locked; }));
  GDBusConnection* other = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(other);
  g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                "ActiveChanged", g_variant_new("(b)", FALSE), nullptr);
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  g_object_unref(other);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(screen->input_state(), kp::InputState::locked);
}

// Until the locker has answered, nobody can tell whether it shows its lock screen.
TEST(X11Screen, ALockerThatHasNotAnsweredOrFailedIsUnknown) {
  struct Case {
    const char* name;
    SessionLocker::Answer answer;
    std::chrono::milliseconds delay;
    kp::InputState at_last;
  };
  const Case cases[] = {
      {"locked after 400 ms", SessionLocker::Answer::active, 400ms, kp::InputState::locked},
      {"unlocked after 400 ms", SessionLocker::Answer::inactive, 400ms, kp::InputState::reaches_user},
      {"an error", SessionLocker::Answer::error, 0ms, kp::InputState::unknown},
      {"never", SessionLocker::Answer::never, 0ms, kp::InputState::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->input_state(), kp::InputState::reaches_user);
    const auto started = std::chrono::steady_clock::now();
    SessionLocker locker(c.answer, c.delay);
    ASSERT_TRUE(locker.ready());
    ASSERT_TRUE(wait_for([&] { return locker.asked() == 1; }));
    // Asked, not answered yet.
    if (c.delay > 0ms || c.answer == SessionLocker::Answer::never) {
      EXPECT_EQ(screen->input_state(), kp::InputState::unknown);
      std::this_thread::sleep_for(started + c.delay - 100ms - std::chrono::steady_clock::now());
      EXPECT_EQ(screen->input_state(), kp::InputState::unknown);
    }
    EXPECT_TRUE(wait_for([&] { return screen->input_state() == c.at_last; }, 2s));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(screen->input_state(), c.at_last);
    EXPECT_EQ(locker.asked(), 1);
  }
}

}  // namespace

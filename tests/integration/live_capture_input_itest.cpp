// ctest-label: platform serial
// The live session's capture and input pieces on the real X11 screen and input of the private
// Xvfb: pictures of drawn blocks through the JPEG encoder and back through another decoder, the
// tiles a repainted region changes, viewer pointer positions on the second of two monitors, and
// remote input standing back when the pointer moves locally.
#include <X11/keysym.h>

#include <cstdio>
#include <iostream>
#include <ostream>
#include <sstream>

#include "live/capture.h"
#include "live/picture_encoding.h"
#include "live/quality_ladder.h"
#include "live/remote_input.h"
#include "x11_test_support.h"

#include <X11/extensions/XTest.h>

namespace korvane::live {
// Readable rectangles in the failure messages.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << "," << r.y << " " << r.w << "x" << r.h << "}";
}
}  // namespace korvane::live

namespace {

using namespace x11_test;
namespace kv = korvane::live;

struct Colour {
  uint8_t r, g, b;
};

struct Block {
  kp::Rect rect;
  Colour colour;
};

// Six blocks over the whole screen, no two colours alike and none with red equal to blue, so that
// swapped channels show. Their edges lie on 32-pixel lines: at divisor 1 and 2 they fall between
// the encoder's 16-pixel blocks, and only the decoder's colour smoothing crosses them.
const std::vector<Block>& pattern() {
  static const std::vector<Block> blocks = [] {
    const Colour colours[] = {{200, 40, 30},  {40, 180, 60},  {30, 60, 210},
                              {230, 210, 40}, {120, 40, 160}, {60, 200, 230}};
    std::vector<Block> out;
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 3; ++column)
        out.push_back(
            {{column * 640, row * 544, 640, row == 0 ? 544 : 1080 - 544}, colours[row * 3 + column]});
    return out;
  }();
  return blocks;
}

const Block& block_at(int x, int y) {
  for (const auto& b : pattern())
    if (x >= b.rect.x && x < b.rect.x + b.rect.width && y >= b.rect.y && y < b.rect.y + b.rect.height)
      return b;
  return pattern().front();
}

bool inside(kp::Rect r, int x, int y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

bool picture_shows(const kp::Picture& picture, int x, int y, Colour c) {
  const uint8_t* p = &picture.row(y)[4 * static_cast<size_t>(x)];
  return p[0] == c.b && p[1] == c.g && p[2] == c.r;
}

bool screen_shows(kl::X11Screen& screen, int x, int y, Colour c) {
  auto picture = screen.grab({x, y, 1, 1});
  return picture && picture_shows(*picture, 0, 0, c);
}

void warp_pointer(Display* d, int x, int y) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// A JPEG decoded by ImageMagick, not by the library the encoder uses: red, green, blue.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

std::optional<Decoded> decode_elsewhere(const std::vector<uint8_t>& jpeg) {
  const auto file =
      std::filesystem::temp_directory_path() / ("live-capture-" + std::to_string(getpid()) + ".jpg");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    if (!out) return std::nullopt;
  }
  const std::string command = "convert 'jpeg:" + file.string() + "' ppm:- 2>/dev/null";
  std::string bytes;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.append(buffer, n);
    pclose(pipe);
  }
  std::filesystem::remove(file);
  // A binary PPM: "P6", width, height and the largest value, each ended by white space.
  std::istringstream header(bytes);
  std::string magic;
  int max_value = 0;
  Decoded decoded;
  header >> magic >> decoded.width >> decoded.height >> max_value;
  if (!header || magic != "P6" || max_value != 255) return std::nullopt;
  const auto start = static_cast<size_t>(header.tellg()) + 1;
  const size_t size = static_cast<size_t>(decoded.width) * static_cast<size_t>(decoded.height) * 3;
  if (bytes.size() != start + size) return std::nullopt;
  decoded.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return decoded;
}

// The screen as one picture, after the caller has drawn on it.
class LiveCapture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_);
    screen_ = open_screen();
    ASSERT_TRUE(screen_);
  }

  kp::Picture capture() {
    auto picture = kv::capture_screen(state_, *screen_);
    EXPECT_TRUE(picture) << (picture ? "" : kv::capture_error_word(picture.error()));
    return picture.value_or(kp::Picture{});
  }

  TestDisplay display_;
  std::unique_ptr<kl::X11Screen> screen_;
  kv::HostState state_;
};

TEST_F(LiveCapture, BlocksComeBackInTheirColoursAtEveryDivisor) {
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (const auto& b : pattern()) {
    windows.push_back(
        std::make_unique<TestWindow>(display_.get(), b.rect, 0, rgb(b.colour.r, b.colour.g, b.colour.b)));
    ASSERT_TRUE(windows.back()->mapped());
  }
  // The cursor is drawn into pictures: it sits in a corner that the comparison leaves out, on
  // 32-pixel lines so that the encoder's blocks around it stay out as well.
  warp_pointer(display_.get(), 1880, 1040);
  const kp::Rect cursor_zone{1792, 960, 128, 120};
  for (const auto& b : pattern()) {
    const int x = b.rect.x + b.rect.width / 2, y = b.rect.y + b.rect.height / 2;
    ASSERT_TRUE(wait_for([&] { return screen_shows(*screen_, x, y, b.colour); })) << x << "," << y;
  }

  const kp::Picture picture = capture();
  ASSERT_EQ(picture.width, 1920);
  ASSERT_EQ(picture.height, 1080);
  EXPECT_EQ(state_.chosen, 1u);
  EXPECT_EQ(state_.chosen_rect, (kv::ScreenRect{0, 0, 1920, 1080}));

  // Pixels this close to a block's edge (in the output) may take some of the neighbour's colour.
  constexpr int edge_margin = 2;
  constexpr int tolerance = 12;
  for (const auto& level : kv::quality_levels) {
    if (level.divisor > 2) continue;
    const int d = static_cast<int>(level.divisor);
    SCOPED_TRACE(testing::Message() << "divisor " << d << ", quality " << level.quality);
    auto jpeg = kv::encode_rect_jpeg({0, 0, 1920, 1080}, picture, level.divisor, level.quality);
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto decoded = decode_elsewhere(*jpeg);
    ASSERT_TRUE(decoded) << "ImageMagick could not read the picture";
    ASSERT_EQ(decoded->width, 1920 / d);
    ASSERT_EQ(decoded->height, 1080 / d);

    int checked = 0, wrong = 0;
    for (int j = 0; j < decoded->height; ++j) {
      for (int i = 0; i < decoded->width; ++i) {
        const int x = i * d, y = j * d;
        if (inside(cursor_zone, x, y)) continue;
        const Block& b = block_at(x, y);
        const int m = edge_margin * d;
        const bool near_edge = (b.rect.x > 0 && x < b.rect.x + m) ||
                               (b.rect.x + b.rect.width < 1920 && x >= b.rect.x + b.rect.width - m) ||
                               (b.rect.y > 0 && y < b.rect.y + m) ||
                               (b.rect.y + b.rect.height < 1080 && y >= b.rect.y + b.rect.height - m);
        if (near_edge) continue;
        ++checked;
        const uint8_t* p = &decoded->rgb[3 * (static_cast<size_t>(j) * decoded->width + i)];
        const uint8_t want[] = {b.colour.r, b.colour.g, b.colour.b};
        bool ok = true;
        for (int k = 0; k < 3; ++k) ok = ok && std::abs(int{p[k]} - int{want[k]}) <= tolerance;
        if (!ok && ++wrong <= 5)
          ADD_FAILURE() << "output pixel (" << i << ", " << j << ") is " << int(p[0]) << "," << int(p[1])
                        << "," << int(p[2]) << ", expected about " << int(want[0]) << "," << int(want[1])
                        << "," << int(want[2]);
      }
    }
    EXPECT_EQ(wrong, 0);
    // Most of the picture was compared: the margins and the cursor's corner are a small part.
    EXPECT_GT(checked, decoded->width * decoded->height * 9 / 10);
  }
}

TEST_F(LiveCapture, ARepaintedRegionChangesExactlyTheTilesItCovers) {
  const Colour background{0x20, 0x40, 0x60};
  const Colour paint{0xe0, 0xd0, 0x10};
  TestWindow backdrop(display_.get(), {0, 0, 1920, 1080}, 0, rgb(background.r, background.g, background.b));
  ASSERT_TRUE(backdrop.mapped());
  // Tile (7, 5), where the cursor stays, is in none of the regions below.
  warp_pointer(display_.get(), 960, 700);
  ASSERT_TRUE(wait_for([&] { return screen_shows(*screen_, 5, 5, background); }));

  struct Case {
    const char* name;
    std::vector<kp::Rect> regions;
    std::vector<kv::Rect> expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"three tiles of row 1", {{100, 200, 200, 10}}, {{0, 128, 384, 128}}},
      {"across rows 1 and 2", {{100, 250, 200, 10}}, {{0, 128, 384, 128}, {0, 256, 384, 128}}},
      {"one pixel in the last tile", {{1919, 1079, 1, 1}}, {{1792, 1024, 128, 56}}},
      {"two runs in row 0",
       {{10, 10, 5, 5}, {600, 10, 5, 5}, {700, 20, 5, 5}},
       {{0, 0, 128, 128}, {512, 0, 256, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kp::Picture before = capture();
    {
      std::vector<std::unique_ptr<TestWindow>> patches;
      for (const auto& r : c.regions) {
        patches.push_back(std::make_unique<TestWindow>(display_.get(), r, 0, rgb(paint.r, paint.g, paint.b)));
        ASSERT_TRUE(patches.back()->mapped());
        ASSERT_TRUE(wait_for([&] { return screen_shows(*screen_, r.x, r.y, paint); }));
      }
      const kp::Picture after = capture();
      EXPECT_EQ(kv::changed_rects(after, before), c.expected);
    }
    // The patches are gone again before the next case takes its first picture.
    for (const auto& r : c.regions)
      ASSERT_TRUE(wait_for([&] { return screen_shows(*screen_, r.x, r.y, background); }));
  }
}

// Monitors made with xrandr, removed again when the object goes.
class MonitorLayout {
 public:
  explicit MonitorLayout(std::vector<std::pair<std::string, std::string>> monitors)
      : monitors_(std::move(monitors)) {
    for (const auto& [name, geometry] : monitors_)
      ok_ = ok_ && run("xrandr --setmonitor " + name + " " + geometry);
  }
  ~MonitorLayout() {
    for (const auto& monitor : monitors_) run("xrandr --delmonitor " + monitor.first);
  }
  MonitorLayout(const MonitorLayout&) = delete;
  MonitorLayout& operator=(const MonitorLayout&) = delete;
  bool ok() const { return ok_; }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::vector<std::pair<std::string, std::string>> monitors_;
  bool ok_ = true;
};

// The session's side of input: a capture has stored the screens, and the user at the PC has left
// mouse and keyboard alone long enough for remote input to go through.
class LiveInput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_);
    screen_ = open_screen();
    input_ = open_input();
    ASSERT_TRUE(screen_);
    ASSERT_TRUE(input_);
    ASSERT_TRUE(backdrop_.mapped());
    input_->watch_local_input(true);
  }

  void capture() {
    auto picture = kv::capture_screen(state_, *screen_);
    ASSERT_TRUE(picture) << kv::capture_error_word(picture.error());
    ASSERT_TRUE(state_.monitors);
  }

  kv::InputSituation situation() {
    auto idle = input_->idle_for();
    return {kv::input_desktop_word(screen_->input_state()), idle ? std::optional(*idle) : std::nullopt};
  }
  bool local_recent() { return kv::local_input_recent(situation().idle_for); }

  void wait_until_local_quiet() {
    ASSERT_TRUE(wait_for([&] { return !local_recent(); }, 4s)) << "the local input never went quiet";
  }

  void inject(const kv::FromViewer& message) { kv::inject_input(state_, *input_, situation(), message); }

  bool key_down_on_server(KeySym keysym) {
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    const KeyCode code = XKeysymToKeycode(display_.get(), keysym);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
  }

  TestDisplay display_;
  LocalDevices local_;
  // Something to see: an all-black screen gives no picture.
  TestWindow backdrop_{display_.get(), {0, 0, 1920, 1080}, 0, rgb(0x50, 0x60, 0x70)};
  std::unique_ptr<kl::X11Screen> screen_;
  std::unique_ptr<kl::X11Input> input_;
  kv::HostState state_;
};

TEST_F(LiveInput, PointerPositionsLandWithinTheChosenOfTwoMonitors) {
  MonitorLayout layout({{"left", "960/254x1080/286+0+0 screen"}, {"right", "960/254x1080/286+960+0 none"}});
  ASSERT_TRUE(layout.ok());
  wait_until_local_quiet();

  struct Point {
    int32_t x, y;
    kp::PhysicalPosition on_monitor;  // where it lands, relative to the monitor
  };
  const Point points[] = {
      {100, 200, {100, 200}},    {0, 0, {0, 0}},
      {959, 1079, {959, 1079}},  {-5, -5, {0, 0}},  // held within the monitor, not the desktop
      {5000, 5000, {959, 1079}},                    // likewise at the far edges
  };
  struct Screen {
    std::optional<uint32_t> selected;
    int32_t left;  // the chosen monitor's x
  };
  // Without a request, the primary (first) monitor; then the one asked for.
  for (const Screen s : {Screen{std::nullopt, 0}, Screen{2, 960}}) {
    SCOPED_TRACE(testing::Message() << "screen " << s.selected.value_or(0));
    if (s.selected) kv::select_screen(state_, *screen_, *s.selected);
    capture();
    EXPECT_EQ(state_.chosen_rect, (kv::ScreenRect{s.left, 0, 960, 1080}));
    for (const auto& p : points) {
      SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
      const int want_x = s.left + p.on_monitor.x, want_y = p.on_monitor.y;
      inject(kv::Pointer{1, p.x, p.y, 0});
      const auto at = pointer_position(display_.get());
      EXPECT_NEAR(at.x, want_x, 1);
      EXPECT_NEAR(at.y, want_y, 1);
    }
  }
}

TEST_F(LiveInput, ALocalMoveReleasesHeldKeysAndHoldsInputBackForAWhile) {
  capture();
  wait_until_local_quiet();
  inject(kv::Key{1, 'A', true});
  EXPECT_EQ(state_.held_keys, (std::vector<uint16_t>{'A'}));
  ASSERT_TRUE(key_down_on_server(XK_a));

  // The user moves the mouse of this PC: a device of its own, not the XTest one that injected
  // input goes through.
  auto local_move = [&] {
    local_.move();
    ASSERT_TRUE(wait_for([&] { return local_recent(); }, 1s));
  };
  inject(kv::Pointer{1, 1510, 905, 0});
  local_move();
  const auto last_local = std::chrono::steady_clock::now();

  // What the session does when the user becomes active.
  kv::release_held_input(state_, *input_);
  EXPECT_TRUE(state_.held_keys.empty());
  EXPECT_FALSE(key_down_on_server(XK_a));

  // One touch is enough: the release does not make it look older than the viewer's input.
  EXPECT_TRUE(local_recent());
  inject(kv::Pointer{1, 100, 100, 0});
  EXPECT_EQ(pointer_position(display_.get()), (kp::PhysicalPosition{1510, 905}));
  inject(kv::Key{1, 'A', true});
  EXPECT_FALSE(key_down_on_server(XK_a));
  EXPECT_TRUE(state_.held_keys.empty());
  std::this_thread::sleep_for(1s);
  inject(kv::Pointer{1, 100, 100, 0});
  EXPECT_EQ(pointer_position(display_.get()), (kp::PhysicalPosition{1510, 905}));
  ASSERT_LT(std::chrono::steady_clock::now() - last_local, 2500ms) << "too slow to tell";

  // Once the user has left mouse and keyboard alone for the quiet time, it goes through again.
  wait_until_local_quiet();
  EXPECT_GE(std::chrono::steady_clock::now() - last_local, 2900ms);
  inject(kv::Pointer{1, 100, 100, 0});
  EXPECT_EQ(pointer_position(display_.get()), (kp::PhysicalPosition{100, 100}));
}

}  // namespace

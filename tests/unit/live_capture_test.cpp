// Which monitors live view lists and which one it shows, a capture on the in-memory screen with
// its error words and the cursor drawn in, and the screens the hello announces.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "live/capture.h"
#include "platform/fake/fake_screen.h"

namespace korvane::live {
namespace {

using platform::Picture;
using platform::fake::FakeScreen;
using platform::fake::filled_picture;

platform::Monitor monitor(int32_t x, int32_t y, int32_t w, int32_t h, bool primary = false) {
  return {"m", {x, y, w, h}, {x, y, w, h}, 1.0, primary};
}

std::array<uint8_t, 4> pixel_at(const Picture& p, int32_t x, int32_t y) {
  std::array<uint8_t, 4> px;
  std::memcpy(px.data(), p.row(y).data() + x * 4, 4);
  return px;
}

TEST(ListMonitors, SortedFilteredAndCapped) {
  std::vector<platform::Monitor> nine;
  for (int i = 8; i >= 0; --i) nine.push_back(monitor(i * 100, 0, 100, 100, i == 8));
  std::vector<ScreenMonitor> first_eight;
  for (int i = 0; i < 8; ++i) first_eight.push_back({i * 100, 0, 100, 100, false});

  struct Case {
    const char* what;
    std::vector<platform::Monitor> given;
    std::vector<ScreenMonitor> listed;
  } cases[] = {
      {"by x, then by y, signed",
       {monitor(0, 0, 1920, 1080, true), monitor(-1920, 0, 1920, 1080), monitor(0, -1080, 1920, 1080)},
       {{-1920, 0, 1920, 1080, false}, {0, -1080, 1920, 1080, false}, {0, 0, 1920, 1080, true}}},
      {"equal corners keep their order",
       {monitor(0, 0, 800, 600), monitor(0, 0, 1024, 768, true), monitor(0, 0, 640, 480)},
       {{0, 0, 800, 600, false}, {0, 0, 1024, 768, true}, {0, 0, 640, 480, false}}},
      {"sizes: 5120x2880 and 4096x4096 kept, larger or empty ones left out",
       {monitor(0, 0, 5120, 4000), monitor(10, 0, 5120, 2880), monitor(20, 0, 4096, 4096),
        monitor(30, 0, 4097, 4096), monitor(40, 0, 0, 100), monitor(50, 0, 100, -1),
        monitor(60, 0, 65536, 65536)},
       {{10, 0, 5120, 2880, false}, {20, 0, 4096, 4096, false}}},
      {"nine monitors: the first eight after sorting", nine, first_eight},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScreen screen;
    screen.set_monitors(c.given);
    EXPECT_EQ(list_monitors(screen), c.listed);
  }
}

TEST(ListMonitors, AFailedQueryListsNone) {
  FakeScreen screen;
  screen.set_monitors({monitor(0, 0, 100, 100, true)});
  screen.fail_next("monitors");
  EXPECT_TRUE(list_monitors(screen).empty());
}

TEST(SelectScreen, KeepsOnlyNumbersOfTheListAndNeverForgetsOnAMiss) {
  std::vector<platform::Monitor> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(monitor(i * 100, 0, 100, 100));
  FakeScreen screen;
  screen.set_monitors(nine);
  HostState state;
  struct Step {
    uint32_t n;
    std::optional<uint32_t> requested;
  } steps[] = {{0, std::nullopt}, {9, std::nullopt}, {8, 8}, {9, 8}, {0, 8}, {1, 1}, {4294967295u, 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.n);
    select_screen(state, screen, s.n);
    EXPECT_EQ(state.requested, s.requested);
  }
}

// Two screens side by side: blue on the left one at (-1920, 0), red on the right one at (0, 0).
struct TwoScreens {
  static constexpr std::array<uint8_t, 4> blue{200, 0, 0, 0};
  static constexpr std::array<uint8_t, 4> red{0, 0, 200, 0};
  FakeScreen screen;
  HostState state;
  bool left_primary;
  explicit TwoScreens(bool left_primary) : left_primary(left_primary) {
    Picture desktop = filled_picture(3840, 4, blue);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 1920; x < 3840; ++x) std::memcpy(&desktop.pixels[(y * 3840 + x) * 4], red.data(), 4);
    screen.set_desktop_image({-1920, 0}, desktop);
    both();
  }
  // Listed right first, so that the sorting shows.
  void both() {
    screen.set_monitors({monitor(0, 0, 1920, 4, !left_primary), monitor(-1920, 0, 1920, 4, left_primary)});
  }
  void only_left() { screen.set_monitors({monitor(-1920, 0, 1920, 4, left_primary)}); }
};

TEST(CaptureScreen, ThePrimaryScreenUnlessAnotherIsRequested) {
  TwoScreens t(false);
  auto picture = capture_screen(t.state, t.screen);
  ASSERT_TRUE(picture.has_value());
  // The screen at -1920 is number 1 even though the other one is primary.
  EXPECT_EQ(t.state.chosen, 2u);
  EXPECT_EQ(t.state.chosen_rect, (ScreenRect{0, 0, 1920, 4}));
  EXPECT_EQ(t.screen.grabbed_areas().back(), (platform::Rect{0, 0, 1920, 4}));
  EXPECT_EQ(pixel_at(*picture, 0, 0), TwoScreens::red);
  EXPECT_EQ(screen_infos(t.state), (ScreenInfos{{{1, 1920, 4, false}, {2, 1920, 4, true}}, 2}));

  select_screen(t.state, t.screen, 1);
  picture = capture_screen(t.state, t.screen);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(t.state.chosen, 1u);
  EXPECT_EQ(t.state.chosen_rect, (ScreenRect{-1920, 0, 1920, 4}));
  EXPECT_EQ(t.screen.grabbed_areas().back(), (platform::Rect{-1920, 0, 1920, 4}));
  EXPECT_EQ(pixel_at(*picture, 1919, 3), TwoScreens::blue);
  EXPECT_EQ(screen_infos(t.state).chosen, 1u);
}

TEST(CaptureScreen, FillsTheBufferOfAnEarlierPicture) {
  TwoScreens t(false);
  std::vector<uint8_t> stale(1920 * 4 * 4, 0xab);
  const uint8_t* storage = stale.data();
  auto picture = capture_screen(t.state, t.screen, std::move(stale));
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->pixels.data(), storage);
  EXPECT_EQ(*picture, *t.screen.grab({0, 0, 1920, 4})) << "stale bytes left in the picture";
}

TEST(CaptureScreen, ARequestBeyondTheListChangesNothing) {
  TwoScreens t(false);
  select_screen(t.state, t.screen, 3);
  ASSERT_TRUE(capture_screen(t.state, t.screen).has_value());
  EXPECT_EQ(t.state.requested, std::nullopt);
  EXPECT_EQ(t.state.chosen, 2u);
}

TEST(CaptureScreen, FallsBackWhileTheRequestedScreenIsGoneAndReturnsToIt) {
  TwoScreens t(true);
  select_screen(t.state, t.screen, 2);
  auto picture = capture_screen(t.state, t.screen);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(t.state.chosen, 2u);
  EXPECT_EQ(pixel_at(*picture, 0, 0), TwoScreens::red);

  t.only_left();
  picture = capture_screen(t.state, t.screen);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(t.state.chosen, 1u);
  EXPECT_EQ(t.state.chosen_rect, (ScreenRect{-1920, 0, 1920, 4}));
  EXPECT_EQ(t.state.requested, 2u);
  EXPECT_EQ(pixel_at(*picture, 0, 0), TwoScreens::blue);
  EXPECT_EQ(screen_infos(t.state), (ScreenInfos{{{1, 1920, 4, true}}, 1}));

  t.both();
  picture = capture_screen(t.state, t.screen);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(t.state.chosen, 2u);
  EXPECT_EQ(pixel_at(*picture, 0, 0), TwoScreens::red);
}

TEST(CaptureScreen, WithoutAPrimaryTheFirstAfterSorting) {
  FakeScreen screen;
  screen.set_monitors({monitor(100, 0, 100, 10), monitor(0, 0, 100, 10)});
  screen.set_desktop_image({0, 0}, filled_picture(200, 10, {1, 2, 3, 0}));
  HostState state;
  ASSERT_TRUE(capture_screen(state, screen).has_value());
  EXPECT_EQ(state.chosen, 1u);
  EXPECT_EQ(state.chosen_rect, (ScreenRect{0, 0, 100, 10}));
}

TEST(CaptureScreen, ErrorWordsLeaveTheHostStateAsItWas) {
  struct Case {
    const char* what;
    std::function<void(FakeScreen&)> set;
    CaptureError error;
    bool grabbed;
  } cases[] = {
      {"no monitor", [](FakeScreen& s) { s.set_monitors({}); }, CaptureError::unsupported_screen_size, false},
      {"monitor query fails", [](FakeScreen& s) { s.fail_next("monitors"); },
       CaptureError::unsupported_screen_size, false},
      {"only a 5120x4000 monitor", [](FakeScreen& s) { s.set_monitors({monitor(0, 0, 5120, 4000, true)}); },
       CaptureError::unsupported_screen_size, false},
      {"locked", [](FakeScreen& s) { s.set_secure_desktop(true); }, CaptureError::secure_screen, false},
      {"locked and no monitor",
       [](FakeScreen& s) {
         s.set_secure_desktop(true);
         s.set_monitors({});
       },
       CaptureError::unsupported_screen_size, false},
      {"input state unknown", [](FakeScreen& s) { s.set_input_state(platform::InputState::unknown); },
       CaptureError::secure_screen, false},
      {"screen unreachable", [](FakeScreen& s) { s.fail_grab(platform::GrabFailure::no_screen); },
       CaptureError::no_screen, true},
      {"copy fails", [](FakeScreen& s) { s.fail_grab(platform::GrabFailure::copy_failed); },
       CaptureError::capture_failed, true},
      {"area outside the screen",
       [](FakeScreen& s) {
         s.set_desktop_image({0, 0}, filled_picture(8, 8, {9, 9, 9, 0}));
       },
       CaptureError::capture_failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScreen screen;
    screen.set_monitors({monitor(0, 0, 16, 8, true)});
    screen.set_desktop_image({0, 0}, filled_picture(32, 8, {9, 9, 9, 0}));
    HostState state;
    ASSERT_TRUE(capture_screen(state, screen).has_value());
    const HostState before = state;
    // A second screen, so that a state stored by mistake would show.
    screen.set_monitors({monitor(0, 0, 16, 8), monitor(16, 0, 16, 8, true)});
    const size_t grabs = screen.grabbed_areas().size();
    c.set(screen);
    auto result = capture_screen(state, screen);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(screen.grabbed_areas().size() > grabs, c.grabbed);
    EXPECT_EQ(state.monitors, before.monitors);
    EXPECT_EQ(state.chosen, before.chosen);
    EXPECT_EQ(state.chosen_rect, before.chosen_rect);
  }
}

TEST(CaptureScreen, ErrorWordsAndScreenWords) {
  struct Case {
    CaptureError error;
    const char* word;
    ScreenWord screen;
  } cases[] = {
      {CaptureError::unsupported_screen_size, "unsupported_screen_size", ScreenWord::ok},
      {CaptureError::secure_screen, "secure_screen", ScreenWord::locked},
      {CaptureError::no_screen, "no_screen", ScreenWord::ok},
      {CaptureError::capture_failed, "capture_failed", ScreenWord::ok},
      {CaptureError::blank, "blank", ScreenWord::blank},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_error_word(c.error), c.word);
    EXPECT_EQ(capture_screen_word(c.error), c.screen);
  }
}

platform::CursorImage white_cursor(int32_t x, int32_t y, int32_t w, int32_t h) {
  platform::CursorImage c{{x, y}, 0, 0, w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 255)};
  return c;
}

TEST(CaptureScreen, ABlackScreenIsBlankWhateverTheFourthByteAndTheCursor) {
  FakeScreen screen;
  screen.set_monitors({monitor(0, 0, 33, 5, true)});
  screen.set_desktop_image({0, 0}, filled_picture(33, 5, {0, 0, 0, 255}));
  screen.set_cursor(white_cursor(10, 2, 8, 8));
  HostState state;
  auto result = capture_screen(state, screen);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CaptureError::blank);
  // The cursor is not even looked at before the test.
  EXPECT_EQ(screen.count("cursor"), 0u);
  // A blank screen stores its screens like a picture does.
  EXPECT_EQ(state.chosen, 1u);
  EXPECT_EQ(state.chosen_rect, (ScreenRect{0, 0, 33, 5}));
  EXPECT_EQ(screen_infos(state), (ScreenInfos{{{1, 33, 5, true}}, 1}));
}

TEST(CaptureScreen, AnyColouredPixelIsNotBlank) {
  // Odd width, so that the last pixel of a row is checked on its own.
  struct Case {
    int32_t x, y, channel;
  } cases[] = {{0, 0, 0}, {32, 4, 2}, {31, 4, 1}, {16, 2, 0}, {32, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " channel " << c.channel);
    FakeScreen screen;
    screen.set_monitors({monitor(0, 0, 33, 5, true)});
    Picture desktop = filled_picture(33, 5, {0, 0, 0, 255});
    desktop.pixels[(c.y * 33 + c.x) * 4 + c.channel] = 1;
    screen.set_desktop_image({0, 0}, desktop);
    HostState state;
    auto picture = capture_screen(state, screen);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(*picture, desktop);
  }
}

TEST(CaptureScreen, TheCursorIsBlendedAtItsHotSpotOnAScreenLeftOfTheOrigin) {
  FakeScreen screen;
  screen.set_monitors({monitor(-64, 0, 64, 32), monitor(0, 0, 64, 32, true)});
  screen.set_desktop_image({-64, 0}, filled_picture(128, 32, {64, 64, 64, 0}));
  // Opaque red, half-transparent white, fully transparent; premultiplied.
  platform::CursorImage cursor{{-64 + 10, 5}, 1, 2, 3, 1, {0, 0, 255, 255, 128, 128, 128, 128, 0, 0, 0, 0}};
  screen.set_cursor(cursor);
  HostState state;
  select_screen(state, screen, 1);
  auto picture = capture_screen(state, screen);
  ASSERT_TRUE(picture.has_value());
  Picture expected = filled_picture(64, 32, {64, 64, 64, 0});
  std::memcpy(&expected.pixels[(3 * 64 + 9) * 4], std::array<uint8_t, 4>{0, 0, 255, 0}.data(), 4);
  std::memcpy(&expected.pixels[(3 * 64 + 10) * 4], std::array<uint8_t, 4>{160, 160, 160, 0}.data(), 4);
  EXPECT_EQ(*picture, expected);
}

TEST(DrawCursor, ClippedToThePictureAndItsRows) {
  struct Case {
    const char* what;
    int32_t x, y;  // where the cursor's top-left lands
    std::vector<std::pair<int32_t, int32_t>> white;
  } cases[] = {
      {"off the top-left corner", -1, -1, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"off the bottom-right corner", 3, 3, {{3, 3}}},
      {"inside", 1, 0, {{1, 0}, {2, 0}, {3, 0}, {1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}},
      {"beyond the right edge", 4, 0, {}},
      {"above", 0, -3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Four pixels wide with two pixels of padding a row, which must stay untouched.
    Picture picture{4, 4, 24, std::vector<uint8_t>(96, 0)};
    // Positions on the virtual screen; the picture starts at (100, 200).
    draw_cursor(picture, white_cursor(100 + c.x, 200 + c.y, 3, 3), 100, 200);
    Picture expected{4, 4, 24, std::vector<uint8_t>(96, 0)};
    for (auto [x, y] : c.white) std::memset(&expected.pixels[y * 24 + x * 4], 255, 3);
    EXPECT_EQ(picture, expected);
  }
}

TEST(DrawCursor, ACursorWithTooFewPixelsIsNotDrawn) {
  Picture picture = filled_picture(4, 4, {1, 1, 1, 0});
  const Picture before = picture;
  platform::CursorImage cursor = white_cursor(0, 0, 3, 3);
  cursor.pixels.resize(3 * 3 * 4 - 1);
  draw_cursor(picture, cursor, 0, 0);
  EXPECT_EQ(picture, before);
}

TEST(ScreenInfos, NoneBeforeTheFirstCapture) {
  EXPECT_EQ(screen_infos(HostState{}), ScreenInfos{});
}

}  // namespace
}  // namespace korvane::live

#pragma once
// What every Screen (platform/screen.h) must do, as one typed suite: the unit tests run it on the
// double, the integration tests on the X11 screen under the private Xvfb, so that the double
// cannot drift from the real thing. What only X has (shared memory, XRandR's names, the locker on
// the session bus, the cursor's pixels) is checked on Linux alone, in x11_screen_itest.cpp.
//
// An implementation type gives, besides a default constructor:
//   platform::Screen& screen();
//   platform::Rect desktop();                    // the virtual screen, as laid out at the start
//   void show(platform::Rect area, std::array<uint8_t, 3> rgb);  // the area shows one colour
//   void lay_out(const std::vector<Layout>& monitors);  // the monitors become these (undone when
//                                                        // the implementation goes)
//   void set_screen_saver(bool on);              // the screen saver starts or ends
// State that the platform learns from events may take a moment: the suite waits for it with
// `eventually`.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/screen.h"

namespace korvane::contract {

using namespace std::chrono_literals;

// One monitor of a layout, and whether the platform is told it is the primary one.
struct Layout {
  platform::Rect bounds;
  bool marked_primary = false;
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

template <class Impl>
class ScreenContract : public ::testing::Test {
 protected:
  Impl impl;
  platform::Screen& screen() { return impl.screen(); }

  // Every pixel of `picture` is `rgb` (blue, green, red in memory).
  static void expect_filled(const platform::Picture& picture, std::array<uint8_t, 3> rgb) {
    int wrong = 0;
    for (int32_t y = 0; y < picture.height; ++y)
      for (int32_t x = 0; x < picture.width; ++x) {
        const uint8_t* p = &picture.row(y)[4 * static_cast<size_t>(x)];
        wrong += p[0] != rgb[2] || p[1] != rgb[1] || p[2] != rgb[0];
      }
    EXPECT_EQ(wrong, 0) << "of " << picture.width * picture.height << " pixels";
  }
};

TYPED_TEST_SUITE_P(ScreenContract);

TYPED_TEST_P(ScreenContract, MonitorsComeWithTheirRectanglesAndThePrimaryOne) {
  const platform::Rect d = this->impl.desktop();
  const int32_t half = d.width / 2;
  struct Case {
    const char* name;
    std::vector<Layout> layout;
    size_t primary;  // which one the platform reports as the primary
  };
  const Case cases[] = {
      {"the first marked", {{{d.x, d.y, half, d.height}, true}, {{d.x + half, d.y, half, d.height / 2}}}, 0},
      {"the second marked", {{{d.x, d.y, half, d.height}}, {{d.x + half, d.y, half, d.height / 2}, true}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->impl.lay_out(c.layout);
    auto monitors = this->screen().monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    ASSERT_EQ(monitors->size(), c.layout.size());
    for (const auto& want : c.layout) {
      auto it = std::find_if(monitors->begin(), monitors->end(),
                             [&](const platform::Monitor& m) { return m.bounds == want.bounds; });
      ASSERT_NE(it, monitors->end()) << want.bounds.x << "," << want.bounds.y;
      EXPECT_EQ(it->primary, &want == &c.layout[c.primary]);
    }
  }
}

TYPED_TEST_P(ScreenContract, AGrabHasTheAreasSizeAndPixels) {
  const platform::Rect d = this->impl.desktop();
  const platform::Rect area{d.x + 40, d.y + 30, 130, 70};
  this->impl.show(area, {0x20, 0x90, 0xe0});
  auto picture = this->screen().grab(area);
  ASSERT_TRUE(picture) << picture.error().detail.message;
  EXPECT_EQ(picture->width, area.width);
  EXPECT_EQ(picture->height, area.height);
  ASSERT_GE(picture->stride, 4 * area.width);
  ASSERT_EQ(picture->pixels.size(), static_cast<size_t>(picture->stride) * area.height);
  this->expect_filled(*picture, {0x20, 0x90, 0xe0});

  // The buffer of a picture before is filled again, with what shows now.
  this->impl.show(area, {0x70, 0x10, 0x30});
  auto again = this->screen().grab(area, std::move(picture->pixels));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->width, area.width);
  this->expect_filled(*again, {0x70, 0x10, 0x30});
  // A part of it, and a single pixel at its corner.
  auto part = this->screen().grab({area.x + 10, area.y + 5, 20, 10});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 20);
  EXPECT_EQ(part->height, 10);
  this->expect_filled(*part, {0x70, 0x10, 0x30});
  auto corner = this->screen().grab({area.x + area.width - 1, area.y + area.height - 1, 1, 1});
  ASSERT_TRUE(corner);
  this->expect_filled(*corner, {0x70, 0x10, 0x30});
}

TYPED_TEST_P(ScreenContract, AGrabNotWithinTheScreenFails) {
  const platform::Rect d = this->impl.desktop();
  const platform::Rect areas[] = {
      {d.x - 1, d.y, 10, 10},
      {d.x, d.y - 1, 10, 10},
      {d.x + d.width - 5, d.y, 10, 10},
      {d.x, d.y + d.height - 5, 10, 10},
      {d.x, d.y, 0, 10},
      {d.x, d.y, 10, 0},
      {d.x, d.y, -10, 10},
  };
  for (const auto& area : areas) {
    SCOPED_TRACE(testing::Message() << area.x << "," << area.y << " " << area.width << "x" << area.height);
    auto picture = this->screen().grab(area);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, platform::GrabFailure::copy_failed);
  }
  // And the whole screen is within it.
  auto whole = this->screen().grab(d);
  ASSERT_TRUE(whole) << whole.error().detail.message;
  EXPECT_EQ(whole->width, d.width);
}

TYPED_TEST_P(ScreenContract, TheScreenSaverKeepsInputFromTheUser) {
  EXPECT_TRUE(eventually([&] { return this->screen().input_state() == platform::InputState::reaches_user; }));
  this->impl.set_screen_saver(true);
  EXPECT_TRUE(eventually([&] { return this->screen().input_state() == platform::InputState::screen_saver; }));
  // It stays so: the state is the screen's, not a guess of the moment.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(this->screen().input_state(), platform::InputState::screen_saver);
  this->impl.set_screen_saver(false);
  EXPECT_TRUE(eventually([&] { return this->screen().input_state() == platform::InputState::reaches_user; }));
}

REGISTER_TYPED_TEST_SUITE_P(ScreenContract, MonitorsComeWithTheirRectanglesAndThePrimaryOne,
                            AGrabHasTheAreasSizeAndPixels, AGrabNotWithinTheScreenFails,
                            TheScreenSaverKeepsInputFromTheUser);

}  // namespace korvane::contract

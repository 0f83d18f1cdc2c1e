// Which 128-pixel tiles changed between two pictures and how they join into rectangles, and
// which rectangles a new picture sends.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "live/capture.h"

namespace korvane::live {
namespace {

using platform::Picture;

// A picture with a different colour in every pixel, `padding` bytes of its own after each row.
Picture varied(int32_t w, int32_t h, int32_t padding = 0) {
  Picture p{w, h, w * 4 + padding, {}};
  p.pixels.resize(static_cast<size_t>(p.stride) * static_cast<size_t>(h));
  for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<uint8_t>(i * 7 + i / 13);
  return p;
}

void touch(Picture& p, uint32_t x, uint32_t y, int byte = 0) {
  p.pixels[y * static_cast<size_t>(p.stride) + x * 4 + byte] ^= 0x5A;
}

// The tiles one by one, as the rule reads: a tile changed when any of its rows differs.
std::vector<Rect> tile_by_tile(const Picture& now, const Picture& before) {
  std::vector<Rect> rects;
  const auto w = static_cast<uint32_t>(now.width);
  const auto h = static_cast<uint32_t>(now.height);
  for (uint32_t y = 0; y < h; y += 128) {
    const uint32_t th = std::min(128u, h - y);
    std::optional<Rect> open;
    for (uint32_t x = 0; x < w; x += 128) {
      const uint32_t tw = std::min(128u, w - x);
      bool changed = false;
      for (uint32_t r = y; r < y + th && !changed; ++r)
        changed = std::memcmp(now.row(r).data() + x * 4, before.row(r).data() + x * 4, tw * 4) != 0;
      if (!changed) {
        if (open) rects.push_back(*open);
        open.reset();
      } else if (open) {
        open->w += tw;
      } else {
        open = Rect{x, y, tw, th};
      }
    }
    if (open) rects.push_back(*open);
  }
  return rects;
}

TEST(ChangedRects, TilesJoinWithinARowInTheOrderTheyClose) {
  struct Pixel {
    uint32_t x, y;
    int byte = 0;
  };
  struct Case {
    const char* what;
    int32_t w, h;
    std::vector<Pixel> touched;
    std::vector<Rect> rects;
  } cases[] = {
      {"nothing", 300, 200, {}, {}},
      {"one pixel", 300, 200, {{200, 150}}, {{128, 128, 128, 72}}},
      {"one pixel in a corner tile", 300, 200, {{299, 199}}, {{256, 128, 44, 72}}},
      {"only the unused byte", 300, 200, {{5, 5, 3}}, {{0, 0, 128, 128}}},
      {"two neighbours in a row", 300, 200, {{10, 10}, {130, 127}}, {{0, 0, 256, 128}}},
      {"two stacked", 300, 200, {{10, 10}, {10, 130}}, {{0, 0, 128, 128}, {0, 128, 128, 72}}},
      {"a gap between", 300, 200, {{10, 10}, {290, 0}}, {{0, 0, 128, 128}, {256, 0, 44, 128}}},
      {"rows top to bottom, left to right",
       300,
       200,
       {{290, 199}, {140, 10}, {0, 127}, {0, 128}},
       {{0, 0, 256, 128}, {0, 128, 128, 72}, {256, 128, 44, 72}}},
      {"1000 wide: the last tile is 104", 1000, 64, {{999, 63}}, {{896, 0, 104, 64}}},
      {"a tile row's last line", 256, 256, {{255, 127}}, {{128, 0, 128, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Picture before = varied(c.w, c.h);
    Picture now = before;
    for (const auto& p : c.touched) touch(now, p.x, p.y, p.byte);
    EXPECT_EQ(changed_rects(now, before), c.rects);
  }
}

TEST(ChangedRects, EveryTileOf1920x1080GivesNineFullWidthRows) {
  const Picture before = varied(1920, 1080);
  Picture now = before;
  for (uint32_t y = 0; y < 1080; y += 128)
    for (uint32_t x = 0; x < 1920; x += 128) touch(now, x + 100, std::min(y + 100, 1079u));
  auto rects = changed_rects(now, before);
  ASSERT_EQ(rects.size(), 9u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(rects[i], (Rect{0, i * 128, 1920, 128}));
  EXPECT_EQ(rects[8], (Rect{0, 1024, 1920, 56}));
}

TEST(ChangedRects, PaddingBetweenRowsIsNotPicture) {
  const Picture before = varied(300, 200, 12);
  Picture now = before;
  // Padding after the rows of two tile rows differs, and so does the other picture's layout.
  now.pixels[10 * now.stride + 300 * 4 + 3] ^= 1;
  now.pixels[150 * now.stride + 300 * 4] ^= 1;
  EXPECT_EQ(changed_rects(now, before), std::vector<Rect>{});

  touch(now, 130, 140);
  EXPECT_EQ(changed_rects(now, before), (std::vector<Rect>{{128, 128, 128, 72}}));

  // The same pixels without padding compare equal to the padded ones.
  Picture packed{300, 200, 1200, {}};
  for (int32_t y = 0; y < 200; ++y)
    packed.pixels.insert(packed.pixels.end(), now.row(y).begin(), now.row(y).end());
  EXPECT_EQ(changed_rects(packed, now), std::vector<Rect>{});
  EXPECT_EQ(changed_rects(packed, before), (std::vector<Rect>{{128, 128, 128, 72}}));
}

TEST(ChangedRects, SameAsComparingTileByTile) {
  std::mt19937 random(20240611);
  struct Size {
    int32_t w, h, padding;
  } sizes[] = {{1920, 1080, 0}, {1000, 700, 0}, {333, 129, 8}, {128, 128, 0}, {1, 300, 4}, {700, 1, 0}};
  for (const auto& size : sizes) {
    const Picture before = varied(size.w, size.h, size.padding);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " round " << round);
      Picture now = before;
      const int changes = round % 5 == 0 ? 0 : static_cast<int>(random() % 40);
      for (int i = 0; i < changes; ++i)
        touch(now, random() % static_cast<uint32_t>(size.w), random() % static_cast<uint32_t>(size.h),
              static_cast<int>(random() % 4));
      EXPECT_EQ(changed_rects(now, before), tile_by_tile(now, before));
    }
  }
}

TEST(ChangedRects, AnotherSizeIsOneWholeRectangle) {
  EXPECT_EQ(changed_rects(varied(300, 200), varied(200, 300)), (std::vector<Rect>{{0, 0, 300, 200}}));
}

TEST(PlanPicture, FullOrChangedOrWhole) {
  const Picture before = varied(300, 200);
  Picture now = before;
  touch(now, 5, 5);
  const Picture resized = varied(200, 300);
  const std::vector<Rect> whole{{0, 0, 300, 200}};
  struct Case {
    const char* what;
    const Picture* now;
    const Picture* previous;
    bool need_full;
    uint64_t now_ms, last_full_ms;
    PicturePlan plan;
  } cases[] = {
      {"first picture", &now, nullptr, false, 100, 0, {true, whole}},
      {"asked for", &now, &before, true, 100, 0, {true, whole}},
      {"4999 ms after the last full one", &now, &before, false, 5999, 1000, {false, {{0, 0, 128, 128}}}},
      {"5000 ms after the last full one", &now, &before, false, 6000, 1000, {true, whole}},
      {"a clock behind the last full one", &now, &before, false, 1000, 9000, {false, {{0, 0, 128, 128}}}},
      {"unchanged", &before, &before, false, 100, 0, {false, {}}},
      {"another size", &now, &resized, false, 100, 0, {false, whole}},
      {"another size, but full anyway", &now, &resized, false, 5000, 0, {true, whole}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_picture(*c.now, c.previous, c.need_full, c.now_ms, c.last_full_ms), c.plan);
  }
}

}  // namespace
}  // namespace korvane::live

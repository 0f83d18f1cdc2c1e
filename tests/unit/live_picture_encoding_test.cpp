// Rectangles as JPEG files: the point sampling read back through a real decoder, the size limits,
// the chroma subsampling by quality, and the unshrunk path giving the same bytes as the copy.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "live/picture_encoding.h"
#include "platform/fake/fake_screen.h"

namespace korvane::live {
namespace {

using platform::Picture;

struct Decoded {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  int colourspace = -1;
  std::vector<uint8_t> rgb;
};

Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle handle = tjInitDecompress();
  EXPECT_NE(handle, nullptr);
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                          &d.colourspace) == 0) {
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    EXPECT_EQ(
        tjDecompress2(handle, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0)
        << tjGetErrorStr2(handle);
  } else {
    ADD_FAILURE() << tjGetErrorStr2(handle);
  }
  tjDestroy(handle);
  return d;
}

// The largest difference of any channel.
int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  int most = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

void set_bgr(Picture& p, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* px = p.pixels.data() + y * static_cast<size_t>(p.stride) + x * 4;
  px[0] = b;
  px[1] = g;
  px[2] = r;
  px[3] = 0x77;
}

// A desktop-like pattern: soft gradients, a few flat panels and some sharp lines.
Picture pattern(int32_t w, int32_t h, int32_t padding = 0) {
  Picture p{w, h, w * 4 + padding, {}};
  p.pixels.assign(static_cast<size_t>(p.stride) * h, 0xEE);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool panel = (x / 40 + y / 30) % 3 == 0;
      const bool line = y % 17 == 0;
      set_bgr(p, x, y, panel ? 230 : static_cast<uint8_t>(x * 255 / w),
              line ? 20 : static_cast<uint8_t>(y * 255 / h), panel ? 200 : 120);
    }
  return p;
}

TEST(EncodeRectJpeg, SamplesTheTopLeftPixelOfEachBlock) {
  // The columns and rows that must be read carry a smooth gradient, every other one a colour far
  // from it, so that reading a neighbour or averaging shows in the decoded file.
  struct Case {
    const char* what;
    int32_t picture_w, picture_h;
    Rect rect;
    uint32_t last_column;  // the source column the rectangle's last output column shows
  } cases[] = {
      {"inside the picture", 200, 40, {10, 4, 130, 9}, 138},
      {"cut off at the right and bottom edges", 138, 40, {10, 36, 130, 9}, 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Picture p = platform::fake::filled_picture(c.picture_w, c.picture_h, {255, 255, 255, 0});
    auto column = [&](uint32_t j) { return std::min<uint32_t>(c.rect.x + 4 * j, c.picture_w - 1); };
    auto row = [&](uint32_t i) { return std::min<uint32_t>(c.rect.y + 4 * i, c.picture_h - 1); };
    // By source position, so that output pixels cut off to the same source pixel agree.
    auto colour = [&](uint32_t x, uint32_t y) {
      return std::array<uint8_t, 3>{static_cast<uint8_t>(20 + 3 * (x - c.rect.x) / 2),
                                    static_cast<uint8_t>(40 + 10 * (y - c.rect.y)), 90};
    };
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 33; ++j) {
        auto [r, g, b] = colour(column(j), row(i));
        set_bgr(p, static_cast<int32_t>(column(j)), static_cast<int32_t>(row(i)), r, g, b);
        expected.insert(expected.end(), {r, g, b});
      }
    ASSERT_EQ(column(32), c.last_column);

    auto jpeg = encode_rect_jpeg(c.rect, p, 4, 95);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const Decoded d = decode(*jpeg);
    EXPECT_EQ(d.width, 33);
    EXPECT_EQ(d.height, 3);
    EXPECT_LE(largest_difference(d.rgb, expected), 16);

    auto sampled = sample_rect_rgb(c.rect, p, 4);
    ASSERT_TRUE(sampled.has_value());
    EXPECT_EQ(sampled->width, 33u);
    EXPECT_EQ(sampled->height, 3u);
    EXPECT_EQ(sampled->rgb, expected);
  }
}

TEST(EncodeRectJpeg, OnePixelAtDivisorFour) {
  Picture p = pattern(64, 64);
  set_bgr(p, 63, 63, 10, 200, 150);
  auto jpeg = encode_rect_jpeg({63, 63, 1, 1}, p, 4, 30);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 1);
  EXPECT_EQ(d.height, 1);
  EXPECT_LE(largest_difference(d.rgb, {10, 200, 150}), 12);
}

TEST(EncodeRectJpeg, OutputSizesOutsideOneTo65535AreOutOfRange) {
  const Picture p = pattern(16, 16);
  struct Case {
    Rect rect;
    uint32_t divisor;
  } cases[] = {
      {{0, 0, 0, 8}, 1},     {{0, 0, 8, 0}, 4},      {{0, 0, 65536, 1}, 1},
      {{0, 0, 1, 65536}, 0}, {{0, 0, 262141, 1}, 4}, {{0, 0, 4294967295u, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.w << "x" << c.rect.h << " / " << c.divisor);
    auto jpeg = encode_rect_jpeg(c.rect, p, c.divisor, 50);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error(), "rect_out_of_range");
    EXPECT_FALSE(sample_rect_rgb(c.rect, p, c.divisor).has_value());
  }
  EXPECT_EQ(encode_rect_jpeg({0, 0, 4, 4}, Picture{}, 1, 50).error(), "rect_out_of_range");
}

TEST(EncodeRectJpeg, ADivisorOfZeroCountsAsOne) {
  const Picture p = pattern(16, 16);
  auto jpeg = encode_rect_jpeg({1, 2, 5, 3}, p, 0, 50);
  ASSERT_TRUE(jpeg.has_value());
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 5);
  EXPECT_EQ(d.height, 3);
}

TEST(EncodeRectJpeg, TheEncodersOwnFailureText) {
  // 65535 is a valid output size for this system, but beyond what the JPEG library writes.
  const Picture p = pattern(4, 4);
  auto jpeg = encode_rect_jpeg({0, 0, 262140, 1}, p, 4, 50);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_NE(jpeg.error(), "rect_out_of_range");
  EXPECT_FALSE(jpeg.error().empty());
  auto bad_quality = encode_rect_jpeg({0, 0, 4, 4}, p, 1, 101);
  ASSERT_FALSE(bad_quality.has_value());
  EXPECT_NE(bad_quality.error(), "rect_out_of_range");
}

TEST(EncodeRectJpeg, BaselineJfifWithChromaHalvedBelowQuality90) {
  const Picture p = pattern(100, 60);
  struct Case {
    uint32_t quality;
    int subsampling;
  } cases[] = {{30, TJSAMP_420}, {35, TJSAMP_420}, {45, TJSAMP_420}, {50, TJSAMP_420}, {65, TJSAMP_420},
               {80, TJSAMP_420}, {89, TJSAMP_420}, {90, TJSAMP_444}, {100, TJSAMP_444}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    for (uint32_t divisor : {1u, 2u}) {
      auto jpeg = encode_rect_jpeg({3, 3, 90, 50}, p, divisor, c.quality);
      ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
      const Decoded d = decode(*jpeg);
      EXPECT_EQ(d.subsampling, c.subsampling);
      EXPECT_EQ(d.colourspace, TJCS_YCbCr);
      const std::vector<uint8_t>& f = *jpeg;
      ASSERT_GT(f.size(), 20u);
      EXPECT_EQ(std::memcmp(f.data() + 6, "JFIF", 5), 0);
      // A baseline frame header (SOF0) and no progressive one (SOF2).
      bool sof0 = false;
      bool sof2 = false;
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        sof0 = sof0 || (f[i] == 0xFF && f[i + 1] == 0xC0);
        sof2 = sof2 || (f[i] == 0xFF && f[i + 1] == 0xC2);
      }
      EXPECT_TRUE(sof0);
      EXPECT_FALSE(sof2);
    }
  }
}

TEST(EncodeRectJpeg, DecodesToTheSampledPixels) {
  // Smooth enough for every divisor that the JPEG keeps it closely.
  Picture p{256, 200, 256 * 4 + 8, std::vector<uint8_t>((256 * 4 + 8) * 200)};
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 256; ++x)
      set_bgr(p, x, y, static_cast<uint8_t>(x), static_cast<uint8_t>(y),
              static_cast<uint8_t>(128 + 100 * std::sin((x + y) / 20.0)));
  for (uint32_t divisor : {1u, 2u, 4u}) {
    SCOPED_TRACE(divisor);
    const Rect rect{5, 7, 200, 150};
    auto jpeg = encode_rect_jpeg(rect, p, divisor, 80);
    auto sampled = sample_rect_rgb(rect, p, divisor);
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_TRUE(sampled.has_value());
    const Decoded d = decode(*jpeg);
    EXPECT_EQ(d.width, static_cast<int>(sampled->width));
    EXPECT_EQ(d.height, static_cast<int>(sampled->height));
    EXPECT_EQ(sampled->width, (200 + divisor - 1) / divisor);
    long total = 0;
    for (size_t i = 0; i < d.rgb.size(); ++i) total += std::abs(d.rgb[i] - sampled->rgb[i]);
    EXPECT_LT(static_cast<double>(total) / static_cast<double>(d.rgb.size()), 3.5);
    EXPECT_LE(largest_difference(d.rgb, sampled->rgb), 40);
  }
}

TEST(EncodeRectJpeg, TheSameBytesAsEncodingTheRgbBuffer) {
  // The compressor reads the picture's own byte order (and, unshrunk, its rows in place); the
  // file must not differ from the one made from the red-green-blue samples.
  const Picture packed = pattern(300, 200);
  const Picture padded = pattern(300, 200, 36);
  const Rect rects[] = {{0, 0, 300, 200}, {128, 128, 128, 72}, {7, 3, 33, 17},
                        {299, 199, 1, 1}, {256, 0, 44, 200},   {250, 150, 128, 128}};
  for (const Picture* p : {&packed, &padded})
    for (const Rect& rect : rects)
      for (uint32_t divisor : {1u, 2u, 4u})
        for (uint32_t quality : {30u, 80u, 90u}) {
          SCOPED_TRACE(testing::Message()
                       << "stride " << p->stride << " rect " << rect.x << "," << rect.y << " " << rect.w
                       << "x" << rect.h << " /" << divisor << " q" << quality);
          auto direct = encode_rect_jpeg(rect, *p, divisor, quality);
          auto sampled = sample_rect_rgb(rect, *p, divisor);
          ASSERT_TRUE(direct.has_value());
          ASSERT_TRUE(sampled.has_value());
          auto copied = encode_rgb_jpeg(*sampled, quality);
          ASSERT_TRUE(copied.has_value());
          EXPECT_EQ(*direct, *copied);
        }
}

TEST(SampleRect, UnshrunkRectanglesInsideThePictureAreReadInPlace) {
  const Picture p = pattern(300, 200, 36);
  std::vector<uint8_t> scratch;
  auto view = sample_rect({7, 3, 33, 17}, p, 1, scratch);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->first, p.pixels.data() + 3 * p.stride + 7 * 4);
  EXPECT_EQ(view->pitch, static_cast<size_t>(p.stride));
  EXPECT_TRUE(scratch.empty());

  // Cut off at the right edge: copied, the last column repeated.
  view = sample_rect({290, 0, 12, 2}, p, 1, scratch);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->first, scratch.data());
  EXPECT_EQ(view->pitch, 48u);
  EXPECT_EQ(std::memcmp(view->first + 10 * 4, p.row(0).data() + 299 * 4, 4), 0);
  EXPECT_EQ(std::memcmp(view->first + 11 * 4, p.row(0).data() + 299 * 4, 4), 0);
  EXPECT_EQ(std::memcmp(view->first + 48 + 9 * 4, p.row(1).data() + 299 * 4, 4), 0);
}

TEST(EncodeRects, InOrderOrTheFirstFailure) {
  const Picture p = pattern(300, 200);
  const std::vector<Rect> rects{{0, 0, 256, 128}, {128, 128, 128, 72}, {256, 0, 44, 128}};
  auto files = encode_rects(rects, p, 2, 45);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 3u);
  for (size_t i = 0; i < rects.size(); ++i) EXPECT_EQ((*files)[i], *encode_rect_jpeg(rects[i], p, 2, 45));

  const std::vector<Rect> broken{{0, 0, 256, 128}, {0, 0, 0, 5}, {0, 0, 262140, 1}};
  auto failed = encode_rects(broken, p, 4, 45);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "rect_out_of_range");
  EXPECT_TRUE(encode_rects({}, p, 1, 50)->empty());
}

}  // namespace
}  // namespace korvane::live

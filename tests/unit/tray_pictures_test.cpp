// The four tray pictures: what the program decodes from its compiled-in copies, and the files
// they were made from.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <span>

#include "asset_fixture.h"
#include "desktop/tray_pictures.h"

namespace korvane {
namespace {

using desktop::TrayDot;

// What is expected of one dot: the committed file it was made from and its red, green and blue
// values.
struct Picture {
  TrayDot dot;
  const char* file;
  std::array<uint8_t, 3> colour;
};
constexpr Picture pictures[] = {
    {TrayDot::grey, "icons/tray-grey.png", {0x8B, 0x93, 0xA7}},
    {TrayDot::green, "icons/tray-green.png", {0x58, 0xE0, 0x8A}},
    {TrayDot::blue, "icons/tray-blue.png", {0x4B, 0xA3, 0xF7}},
    {TrayDot::red, "icons/tray-red.png", {0xFF, 0x4B, 0x4B}},
};

// The dot's centre in pixels, and a radius beyond which the picture is the ship alone.
constexpr double dot_centre = 0.775 * 32;
// With 32 pixels a side the centre is at 24.8 on both axes and this radius is 9.34 pixels. The
// added 1.5 keeps the dot's soft edge out of the comparison.
constexpr double ship_only_beyond = 0.245 * 32 + 1.5;

// Rows follow one another with four bytes per pixel, so (24, 24) in a picture 32 wide starts at
// byte (24 * 32 + 24) * 4 = 3168. x and y must lie inside the picture.
std::array<uint8_t, 4> pixel(const platform::RgbaImage& image, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(TrayPictures, EachDecodesTo32By32WithItsDotColourInTheLowerRight) {
  for (const Picture& p : pictures) {
    auto image = desktop::decode_png_rgba(desktop::tray_picture_png(p.dot));
    ASSERT_TRUE(image) << p.file << ": " << image.error();
    ASSERT_EQ(image->width, 32);
    ASSERT_EQ(image->height, 32);
    // Checked before any pixel is read, since pixel() does not check its index.
    ASSERT_EQ(image->pixels.size(), 32u * 32u * 4u);
    const auto c = p.colour;
    // The middle of this pixel, 24.5, is 0.3 from the dot's centre on each axis, so it has the
    // plain colour, fully opaque.
    EXPECT_EQ(pixel(*image, 24, 24), (std::array<uint8_t, 4>{c[0], c[1], c[2], 255})) << p.file;
    EXPECT_EQ(pixel(*image, 0, 0)[3], 0) << p.file;  // the corners are transparent
  }
}

TEST(TrayPictures, AllShowTheSameShipOutsideTheDot) {
  auto first = desktop::decode_png_rgba(desktop::tray_picture_png(TrayDot::grey));
  ASSERT_TRUE(first);
  int compared = 0;
  for (const Picture& p : pictures) {
    auto image = desktop::decode_png_rgba(desktop::tray_picture_png(p.dot));
    ASSERT_TRUE(image);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        // The half moves from a pixel's corner to its middle. Pixel (24, 24) is about 0.4 from the
        // centre and is skipped; (0, 0) is about 34.4 away and is compared.
        if (std::hypot(x + 0.5 - dot_centre, y + 0.5 - dot_centre) <= ship_only_beyond) continue;
        ASSERT_EQ(pixel(*image, x, y), pixel(*first, x, y)) << p.file << " at " << x << "," << y;
        ++compared;
      }
  }
  // Also guards the loop itself: if the radius test skipped too much, the comparisons would pass
  // without having looked at much. Out of 4 * 1024 pixels at least 2801 must be compared.
  EXPECT_GT(compared, 4 * 700);  // most of the picture is ship
}

// Compares whole files byte for byte, so a picture replaced in the source folder without renewing
// its compiled-in copy fails here.
TEST(TrayPictures, CompiledInCopiesAreTheCommittedFiles) {
  for (const Picture& p : pictures) {
    const std::string file = testing_assets::file_bytes(testing_assets::source_dir() / p.file);
    auto embedded = desktop::tray_picture_png(p.dot);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()), file) << p.file;
  }
}

// The words are matched exactly: "OK" is not "ok", and a word that is not known gets grey.
TEST(TrayPictures, DotFollowsTheViewState) {
  struct Case {
    const char* state;
    TrayDot dot;
  };
  const Case cases[] = {{"ok", TrayDot::green},         {"paused", TrayDot::blue},
                        {"limited", TrayDot::blue},     {"trouble", TrayDot::red},
                        {"other_client", TrayDot::red}, {"starting", TrayDot::grey},
                        {"signed_out", TrayDot::grey},  {"", TrayDot::grey},
                        {"OK", TrayDot::grey},          {"something_new", TrayDot::grey}};
  for (const Case& c : cases) EXPECT_EQ(desktop::dot_for_state(c.state), c.dot) << c.state;
}

TEST(TrayPictures, BrokenPngDataIsAnErrorNotAPicture) {
  auto good = desktop::tray_picture_png(TrayDot::red);
  const std::string signature_only = "\x89PNG\r\n\x1a\n";
  const std::string not_png = "GIF89a not a png at all";
  std::string bad_crc(reinterpret_cast<const char*>(good.data()), good.size());
  bad_crc[50] = static_cast<char>(bad_crc[50] ^ 0x55);  // image data whose check sum no longer fits
  // Nothing at all, a header without content, another format, a file cut off after 60 bytes, and a
  // complete file with one changed byte.
  for (const std::string& bytes : {std::string(), signature_only, not_png,
                                   std::string(reinterpret_cast<const char*>(good.data()), 60), bad_crc}) {
    auto image = desktop::decode_png_rgba(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(image) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace korvane

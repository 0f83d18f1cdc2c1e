/*
 * Reads the icon files as raw bytes and checks the sizes stored in their headers, without decoding
 * pixels; the images inside the .ico go through the same PNG check as the separate files.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "asset_fixture.h"

using namespace korvane::testing_assets;

namespace {

// PNG stores numbers with the highest byte first. The cast to unsigned char keeps bytes from 0x80
// up from being sign-extended where char is signed.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
// ICO stores the lowest byte first, so the loop starts at the last byte: 07 00 gives 7.
uint32_t le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Width and height of a PNG with an RGBA IHDR, or {0, 0}.
std::pair<uint32_t, uint32_t> png_size(std::string_view png) {
  // 33 bytes cover the signature (8) and the complete IHDR chunk (4 + 4 + 13 + 4), so the fixed
  // offsets below stay inside the data.
  if (png.size() < 33 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") return {0, 0};
  if (png[24] != 8 || png[25] != 6) return {0, 0};  // 8 bits, RGBA
  return {be32(png, 16), be32(png, 20)};
}

}  // namespace

TEST(Icons, PngFilesHaveTheirSizes) {
  struct Case {
    const char* file;
    uint32_t size;
  };
  for (const Case& c :
       {Case{"icons/32x32.png", 32}, Case{"icons/128x128.png", 128}, Case{"icons/icon.png", 512}}) {
    std::string png = file_bytes(source_dir() / c.file);
    EXPECT_EQ(png_size(png), std::make_pair(c.size, c.size)) << c.file;
  }
}

TEST(Icons, IcoHoldsSevenPngImagesFrom16To256) {
  std::string ico = file_bytes(source_dir() / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(le(ico, 4, 2), 7u);
  ASSERT_GE(ico.size(), 6u + 7 * 16);
  const uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (size_t i = 0; i < 7; ++i) {
    size_t e = 6 + 16 * i;
    // The width field is one byte and cannot hold 256, so the format writes 0 for it.
    uint32_t dim = static_cast<unsigned char>(ico[e]) == 0 ? 256 : static_cast<unsigned char>(ico[e]);
    EXPECT_EQ(dim, sizes[i]);
    uint32_t length = le(ico, e + 8, 4);
    uint32_t offset = le(ico, e + 12, 4);
    // Adding in 64 bits keeps a huge offset plus length from wrapping round to a small number that
    // would pass.
    ASSERT_LE(uint64_t{offset} + length, ico.size()) << i;
    EXPECT_EQ(png_size(std::string_view(ico).substr(offset, length)), std::make_pair(dim, dim)) << i;
  }
}

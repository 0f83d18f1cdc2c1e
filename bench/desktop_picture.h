#pragma once
// A synthetic 1920x1080 desktop for the picture benchmarks: a photo-like wallpaper, windows with
// title bars and text, a side bar with icons, and a photograph in one window, the way a screen
// looks to an encoder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/screen.h"

namespace korvane::bench {

using korvane::platform::Picture;

inline constexpr int32_t width = 1920;
inline constexpr int32_t height = 1080;

inline void fill(Picture& p, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
  for (int32_t y = std::max(y0, 0); y < std::min(y0 + h, p.height); ++y)
    for (int32_t x = std::max(x0, 0); x < std::min(x0 + w, p.width); ++x) {
      uint8_t* px = p.pixels.data() + y * p.stride + x * 4;
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 0;
    }
}

// Lines of dark glyph strokes on a light window, the way text looks to an encoder.
inline void text(Picture& p, int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t seed, uint8_t ink) {
  for (int32_t line = y0 + 6; line + 12 < y0 + h; line += 18) {
    int32_t x = x0 + 8;
    while (x + 7 < x0 + w - 8) {
      seed = seed * 1664525u + 1013904223u;
      const int word = 2 + static_cast<int>((seed >> 24) % 9);
      for (int c = 0; c < word && x + 7 < x0 + w - 8; ++c, x += 7) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t shape = seed >> 8;
        fill(p, x + 1, line + 2, 1, 9, ink, ink, ink);                  // stem
        if (shape & 1) fill(p, x + 1, line + 2, 4, 1, ink, ink, ink);   // top bar
        if (shape & 2) fill(p, x + 1, line + 6, 4, 1, ink, ink, ink);   // middle bar
        if (shape & 4) fill(p, x + 1, line + 10, 4, 1, ink, ink, ink);  // bottom bar
        if (shape & 8) fill(p, x + 4, line + 2 + (shape >> 4) % 5, 1, 4, ink, ink, ink);
      }
      x += 5;
      if ((seed >> 20) % 7 == 0) break;  // ragged line ends
    }
  }
}

// A desktop: a photo-like wallpaper, windows with title bars, text, a side bar with icons, and a
// picture inside one window.
inline Picture desktop() {
  Picture p{width, height, width * 4, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const double hills = std::sin(x / 97.0) * std::cos(y / 61.0) + 0.5 * std::sin((x + 2 * y) / 37.0);
      fill(p, x, y, 1, 1, static_cast<uint8_t>(60 + 40 * hills + y / 12),
           static_cast<uint8_t>(90 + 30 * hills), static_cast<uint8_t>(140 + 50 * std::sin((x - y) / 150.0)));
    }
  struct Window {
    int32_t x, y, w, h;
  } windows[] = {{80, 60, 900, 700}, {700, 300, 1000, 620}, {1300, 90, 560, 420}};
  uint32_t seed = 7;
  for (const auto& win : windows) {
    fill(p, win.x - 1, win.y - 1, win.w + 2, win.h + 2, 40, 40, 40);
    fill(p, win.x, win.y, win.w, 30, 44, 92, 170);
    text(p, win.x + 10, win.y + 2, 300, 28, seed++, 240);
    fill(p, win.x, win.y + 30, win.w, win.h - 30, 250, 250, 248);
    fill(p, win.x, win.y + 30, 160, win.h - 30, 232, 234, 238);
    for (int32_t i = 0; i < 12 && 40 + i * 40 < win.h - 30; ++i) {
      fill(p, win.x + 12, win.y + 40 + i * 40, 24, 24, static_cast<uint8_t>(40 * i), 150,
           static_cast<uint8_t>(255 - 20 * i));
      text(p, win.x + 40, win.y + 40 + i * 40, 120, 24, seed++, 60);
    }
    text(p, win.x + 170, win.y + 40, win.w - 180, win.h - 50, seed++, 30);
  }
  // A photograph in the second window.
  for (int32_t y = 380; y < 700; ++y)
    for (int32_t x = 1200; x < 1650; ++x) {
      const double v = std::sin(x / 23.0 + std::cos(y / 31.0)) * std::cos(y / 17.0);
      fill(p, x, y, 1, 1, static_cast<uint8_t>(150 + 80 * v),
           static_cast<uint8_t>(120 + 60 * std::sin(y / 40.0)), static_cast<uint8_t>(90 - 60 * v));
    }
  return p;
}

}  // namespace korvane::bench

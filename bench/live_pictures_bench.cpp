// The picture path of live view against its physical references, measured in one run:
//   - changed_rects on an unchanged 1920x1080 picture vs one memcmp of the whole buffer;
//   - every rectangle of a fully changed picture vs one TurboJPEG encode of the whole frame
//     (time and bytes);
//   - the sampling alone (as the compressor reads it, and into an RGB buffer) vs the encoding of
//     the same rectangles, per divisor.
// Prints one line per figure: name, value, reference, ratio, goal.
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "live/capture.h"
#include "live/picture_encoding.h"
#include "live/quality_ladder.h"

namespace {

using korvane::bench::Figure;
using korvane::bench::Operation;
using korvane::live::Rect;
using korvane::platform::Picture;

constexpr int32_t width = 1920;
constexpr int32_t height = 1080;

void fill(Picture& p, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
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
void text(Picture& p, int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t seed, uint8_t ink) {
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
Picture desktop() {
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

struct Pictures {
  Picture now = desktop();
  Picture unchanged = now;
  Picture before = now;  // one pixel differs in every tile
  std::vector<Rect> rects;
  Pictures() {
    for (int32_t y = 0; y < height; y += 128)
      for (int32_t x = 0; x < width; x += 128)
        before.pixels[std::min(y + 64, height - 1) * before.stride + (x + 64) * 4] ^= 1;
    rects = korvane::live::changed_rects(now, before);
  }
};

const Pictures& pictures() {
  static const Pictures p;
  return p;
}

const korvane::live::QualityLevel level = korvane::live::quality_levels[korvane::live::initial_quality_level];

uint64_t memcmp_whole() {
  const Pictures& p = pictures();
  return std::memcmp(p.now.pixels.data(), p.unchanged.pixels.data(), p.now.pixels.size()) == 0 ? 0 : 1;
}

uint64_t changed_rects_unchanged() {
  const Pictures& p = pictures();
  return korvane::live::changed_rects(p.now, p.unchanged).size();
}

Operation encode_rects(uint32_t divisor) {
  return [divisor] {
    const Pictures& p = pictures();
    auto files = korvane::live::encode_rects(p.rects, p.now, divisor, level.quality);
    if (!files) throw std::runtime_error(files.error());
    uint64_t bytes = 0;
    for (const auto& f : *files) bytes += f.size();
    return bytes;
  };
}

// The whole frame in one call straight from the picture's pixels, with a compressor and an output
// buffer made once: the fastest way to hand these pixels to the library.
uint64_t whole_frame_encode() {
  const Pictures& p = pictures();
  const int quality = static_cast<int>(level.quality);
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  static tjhandle handle = tjInitCompress();
  static const unsigned long capacity = tjBufSize(width, height, subsampling);
  static unsigned char* out = tjAlloc(static_cast<int>(capacity));
  unsigned long size = capacity;
  if (tjCompress2(handle, p.now.pixels.data(), width, p.now.stride, height, TJPF_BGRX, &out, &size,
                  subsampling, quality, TJFLAG_NOREALLOC) != 0)
    throw std::runtime_error(tjGetErrorStr2(handle));
  return size;
}

// What encode_rect_jpeg does before the compressor: the samples as the compressor reads them.
Operation sample_rects(uint32_t divisor) {
  return [divisor] {
    const Pictures& p = pictures();
    static std::vector<uint8_t> scratch;
    uint64_t sum = 0;
    for (const Rect& r : p.rects) {
      auto view = korvane::live::sample_rect(r, p.now, divisor, scratch);
      sum += view->first[view->pitch * (view->height - 1)];
    }
    return sum;
  };
}

// The floor under the sampling: one read from every cache line of the rows it reads.
Operation read_sampled_rows(size_t divisor) {
  return [divisor] {
    const Pictures& p = pictures();
    uint64_t sum = 0;
    for (size_t y = 0; y < height; y += divisor) {
      const uint8_t* row = p.now.row(static_cast<int32_t>(y)).data();
      for (size_t x = 0; x < width * 4; x += 64) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        sum += word;
      }
    }
    return sum;
  };
}

// The samples converted into a red-green-blue buffer of their own.
Operation sample_rects_rgb(uint32_t divisor) {
  return [divisor] {
    const Pictures& p = pictures();
    uint64_t sum = 0;
    for (const Rect& r : p.rects) sum += korvane::live::sample_rect_rgb(r, p.now, divisor)->rgb.back();
    return sum;
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string at_level = " (q" + std::to_string(level.quality) + ")";
  std::vector<Figure> figures{
      {"changed_rects, unchanged 1920x1080 vs memcmp", changed_rects_unchanged, memcmp_whole, 1.2},
      {"encode 9 rects vs whole frame" + at_level, encode_rects(1), whole_frame_encode, 1.15, 1.05},
      {"sampling vs encode, /1 (read in place)", sample_rects(1), encode_rects(1), 0.1},
      {"sampling vs encode, /2", sample_rects(2), encode_rects(2), 0.1},
      {"sampling vs encode, /4", sample_rects(4), encode_rects(4), 0.1},
      {"  comparison: reading the sampled rows vs encode, /2", read_sampled_rows(2), encode_rects(2)},
      {"  comparison: reading the sampled rows vs encode, /4", read_sampled_rows(4), encode_rects(4)},
      {"  comparison: a separate RGB buffer vs encode, /1", sample_rects_rgb(1), encode_rects(1)},
      {"  comparison: a separate RGB buffer vs encode, /2", sample_rects_rgb(2), encode_rects(2)},
      {"  comparison: a separate RGB buffer vs encode, /4", sample_rects_rgb(4), encode_rects(4)},
  };
  return korvane::bench::run_figures(argc, argv, figures);
}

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

#include "desktop_picture.h"
#include "figures.h"
#include "live/capture.h"
#include "live/picture_encoding.h"
#include "live/quality_ladder.h"

namespace {

using korvane::bench::desktop;
using korvane::bench::Figure;
using korvane::bench::height;
using korvane::bench::Operation;
using korvane::bench::width;
using korvane::live::Rect;
using korvane::platform::Picture;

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

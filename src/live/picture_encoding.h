#pragma once
// The changed rectangles of a picture as JPEG files: each shrunk by the level's divisor by taking
// the top-left pixel of every divisor x divisor block, then compressed as a baseline JFIF file.
//
// Each thread that encodes keeps one compressor, one output buffer and one sample buffer of its
// own, so a picture's rectangles do not set them up each. They last as long as the thread; the
// output buffer grows to the largest rectangle seen (only its written pages take memory), the
// sample buffer lets go of the samples of a whole large screen after use.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "live/host_messages.h"
#include "platform/screen.h"

namespace korvane::live {

inline constexpr uint32_t max_jpeg_side = 65535;
// At this quality and above the colours are kept at full resolution; below it they are halved
// in both directions.
inline constexpr uint32_t full_chroma_quality = 90;

// A rectangle sampled down: red, green, blue, `width` * 3 bytes a row without padding.
struct SampledRect {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// Output pixel (j, i) is the source pixel at column min(x + d·j, W − 1) and row min(y + d·i, H − 1);
// a divisor of 0 counts as 1. Fails with "rect_out_of_range" when a side comes out 0 or above
// `max_jpeg_side`, or the picture has no pixels.
std::expected<SampledRect, std::string> sample_rect_rgb(Rect rect, const platform::Picture& picture,
                                                        uint32_t divisor);

// The same samples as the compressor reads them: 4 bytes a pixel in the picture's own order,
// `pitch` bytes a row from `first`. That is the picture's own rows when nothing is shrunk or cut
// off, else a copy in `scratch` (kept by the caller so that its memory is reused).
struct SampleView {
  const uint8_t* first = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t pitch = 0;
};
std::expected<SampleView, std::string> sample_rect(Rect rect, const platform::Picture& picture,
                                                   uint32_t divisor, std::vector<uint8_t>& scratch);

// `rgb` as a JPEG at `quality`; a failure is the compressor's own text.
std::expected<std::vector<uint8_t>, std::string> encode_rgb_jpeg(const SampledRect& rgb, uint32_t quality);

// One rectangle of `picture` as a JPEG of ceil(w / d) x ceil(h / d) pixels: the same bytes as
// encode_rgb_jpeg(sample_rect_rgb(...)). The compressor reads the picture's byte order itself,
// which spares a conversion pass, and its rows directly when nothing is shrunk or cut off.
std::expected<std::vector<uint8_t>, std::string> encode_rect_jpeg(Rect rect, const platform::Picture& picture,
                                                                  uint32_t divisor, uint32_t quality);

// Every rectangle in order, or the failure of the first that fails (the rest are not encoded).
std::expected<std::vector<std::vector<uint8_t>>, std::string> encode_rects(std::span<const Rect> rects,
                                                                           const platform::Picture& picture,
                                                                           uint32_t divisor,
                                                                           uint32_t quality);

}  // namespace korvane::live

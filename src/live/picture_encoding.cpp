#include "live/picture_encoding.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "live/capture.h"

namespace korvane::live {

namespace {

constexpr const char* out_of_range = "rect_out_of_range";

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Setting a compressor up, and growing an output buffer from a few kilobytes, cost more than a
// small rectangle's encoding; each thread keeps both, and its samples.
struct Encoder {
  std::unique_ptr<void, CompressorDeleter> handle;
  std::unique_ptr<unsigned char, JpegDeleter> out;
  unsigned long out_capacity = 0;
  std::vector<uint8_t> samples;
};

Encoder& encoder() {
  thread_local Encoder kept;
  return kept;
}

// The output buffer is sized for the worst case, of which only the pages written are ever
// touched. Beyond this (rectangles far larger than any screen) the compressor grows its own.
constexpr unsigned long max_kept_output = 64ul << 20;
constexpr size_t max_kept_samples = 4u << 20;

struct OutputSize {
  uint32_t divisor = 1;
  uint32_t width = 0;
  uint32_t height = 0;
};

std::expected<OutputSize, std::string> output_size(Rect rect, const platform::Picture& picture,
                                                   uint32_t divisor) {
  const uint64_t d = divisor == 0 ? 1 : divisor;
  const uint64_t ow = (uint64_t{rect.w} + d - 1) / d;
  const uint64_t oh = (uint64_t{rect.h} + d - 1) / d;
  if (ow == 0 || oh == 0 || ow > max_jpeg_side || oh > max_jpeg_side) return std::unexpected(out_of_range);
  // Without a pixel there is nothing the clamped sampling could read.
  if (picture.width <= 0 || picture.height <= 0 || !picture_is_well_formed(picture))
    return std::unexpected(out_of_range);
  return OutputSize{static_cast<uint32_t>(d), static_cast<uint32_t>(ow), static_cast<uint32_t>(oh)};
}

// Asks for the kibibyte at `p` ahead of use. A shrinking sampler skips rows, which the
// processor's own prefetching does not foresee; reading one row while the next one is on its way
// makes the sampling about a fifth faster, close to merely reading the rows.
constexpr size_t prefetch_bytes = 1024;
inline void prefetch_ahead(const uint8_t* p) {
#if defined(__GNUC__)
  for (size_t offset = 0; offset < prefetch_bytes; offset += 64) __builtin_prefetch(p + offset);
#else
  (void)p;
#endif
}

// Point sampling into `to`, `Bytes` a sample, rows without padding. `run(from, to, n)` writes n
// samples taken a divisor apart from `from`; `put(from, to)` writes one, for the columns that the
// picture's edge cuts off.
template <size_t Bytes, class Run, class Put>
void sample_into(Rect rect, const platform::Picture& picture, const OutputSize& size, uint8_t* to, Run run,
                 Put put) {
  const uint64_t d = size.divisor;
  const uint64_t last_column = static_cast<uint64_t>(picture.width) - 1;
  const uint64_t last_row = static_cast<uint64_t>(picture.height) - 1;
  // The columns before the clamp to the last one.
  const size_t inside =
      rect.x > last_column ? 0 : std::min<uint64_t>(size.width, (last_column - rect.x) / d + 1);
  auto line = [&](uint64_t i) {
    return picture.pixels.data() + std::min(rect.y + d * i, last_row) * static_cast<uint64_t>(picture.stride);
  };
  for (uint64_t i = 0; i < size.height; ++i) {
    const uint8_t* here = line(i);
    if (inside > 0 && i + 1 < size.height) prefetch_ahead(line(i + 1) + uint64_t{rect.x} * 4);
    run(here + uint64_t{rect.x} * 4, to, inside);
    to += inside * Bytes;
    const uint8_t* edge = here + last_column * 4;
    for (size_t j = inside; j < size.width; ++j, to += Bytes) put(edge, to);
  }
}

// Every `D`th pixel of `n`. A stride known at compile time lets the compiler load whole vectors
// and pick from them, which at divisor 2 halves the time of a plain loop. At divisor 4 only one
// pixel of every 16 bytes is wanted: four plain loads and one 16-byte store do better than the
// compiler's shuffles.
template <size_t D>
void pick_run(const uint8_t* from, uint8_t* to, size_t n) {
  size_t j = 0;
  if constexpr (D == 4) {
    for (; j + 4 <= n; j += 4) {
      uint32_t four[4];
      for (size_t k = 0; k < 4; ++k) std::memcpy(&four[k], from + (j + k) * 16, 4);
      std::memcpy(to + j * 4, four, 16);
    }
  }
  for (; j < n; ++j) std::memcpy(to + j * 4, from + j * D * 4, 4);
}

// A row a kibibyte of source at a time, the next one already asked for.
template <size_t D>
void pick_pixels(const uint8_t* from, uint8_t* to, size_t n) {
  constexpr size_t chunk = prefetch_bytes / (D * 4);
  for (size_t start = 0; start < n; start += chunk) {
    if (start + chunk < n) prefetch_ahead(from + (start + chunk) * D * 4);
    pick_run<D>(from + start * D * 4, to + start * 4, std::min(chunk, n - start));
  }
}

void pick_pixels(const uint8_t* from, uint8_t* to, size_t n, uint32_t d) {
  switch (d) {
    case 1:
      std::memcpy(to, from, n * 4);
      return;
    case 2:
      return pick_pixels<2>(from, to, n);
    case 4:
      return pick_pixels<4>(from, to, n);
    default:
      for (size_t j = 0; j < n; ++j) std::memcpy(to + j * 4, from + size_t{d} * j * 4, 4);
  }
}

std::expected<std::vector<uint8_t>, std::string> compress(const uint8_t* pixels, uint32_t width, size_t pitch,
                                                          uint32_t height, int pixel_format,
                                                          uint32_t quality) {
  Encoder& kept = encoder();
  if (!kept.handle) kept.handle.reset(tjInitCompress());
  if (!kept.handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  const int subsampling = quality < full_chroma_quality ? TJSAMP_420 : TJSAMP_444;
  const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);

  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  int flags = 0;
  if (worst != static_cast<unsigned long>(-1) && worst <= max_kept_output) {
    if (kept.out_capacity < worst) {
      kept.out.reset();
      kept.out_capacity = 0;
      kept.out.reset(tjAlloc(static_cast<int>(worst)));
      if (!kept.out) return std::unexpected(std::string("no memory for the JPEG output"));
      kept.out_capacity = worst;
    }
    out = kept.out.get();
    out_size = kept.out_capacity;
    flags = TJFLAG_NOREALLOC;
  }
  const int rc = tjCompress2(kept.handle.get(), pixels, static_cast<int>(width), static_cast<int>(pitch),
                             static_cast<int>(height), pixel_format, &out, &out_size, subsampling,
                             static_cast<int>(std::min<uint32_t>(quality, INT_MAX)), flags);
  std::unique_ptr<unsigned char, JpegDeleter> grown(flags == 0 ? out : nullptr);
  if (rc != 0) return std::unexpected(std::string(tjGetErrorStr2(kept.handle.get())));
  return std::vector<uint8_t>(out, out + out_size);
}

}  // namespace

std::expected<SampledRect, std::string> sample_rect_rgb(Rect rect, const platform::Picture& picture,
                                                        uint32_t divisor) {
  auto size = output_size(rect, picture, divisor);
  if (!size) return std::unexpected(size.error());
  SampledRect out{size->width, size->height, {}};
  try {
    out.rgb.resize(size_t{size->width} * size->height * 3);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("no memory for the samples"));
  }
  auto put = [](const uint8_t* from, uint8_t* to) {
    to[0] = from[2];
    to[1] = from[1];
    to[2] = from[0];
  };
  const size_t step = size_t{size->divisor} * 4;
  auto run = [&](const uint8_t* from, uint8_t* to, size_t n) {
    for (size_t j = 0; j < n; ++j, from += step, to += 3) put(from, to);
  };
  sample_into<3>(rect, picture, *size, out.rgb.data(), run, put);
  return out;
}

std::expected<SampleView, std::string> sample_rect(Rect rect, const platform::Picture& picture,
                                                   uint32_t divisor, std::vector<uint8_t>& scratch) {
  auto size = output_size(rect, picture, divisor);
  if (!size) return std::unexpected(size.error());
  const bool inside = uint64_t{rect.x} + rect.w <= static_cast<uint64_t>(picture.width) &&
                      uint64_t{rect.y} + rect.h <= static_cast<uint64_t>(picture.height);
  if (size->divisor == 1 && inside)
    return SampleView{picture.pixels.data() + uint64_t{rect.y} * static_cast<uint64_t>(picture.stride) +
                          uint64_t{rect.x} * 4,
                      rect.w, rect.h, static_cast<size_t>(picture.stride)};
  const size_t bytes = size_t{size->width} * size->height * 4;
  try {
    if (scratch.size() < bytes) scratch.resize(bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("no memory for the samples"));
  }
  const uint32_t d = size->divisor;
  sample_into<4>(
      rect, picture, *size, scratch.data(),
      [d](const uint8_t* from, uint8_t* to, size_t n) { pick_pixels(from, to, n, d); },
      [](const uint8_t* from, uint8_t* to) { std::memcpy(to, from, 4); });
  return SampleView{scratch.data(), size->width, size->height, size_t{size->width} * 4};
}

std::expected<std::vector<uint8_t>, std::string> encode_rgb_jpeg(const SampledRect& rgb, uint32_t quality) {
  if (rgb.width == 0 || rgb.height == 0 || rgb.width > max_jpeg_side || rgb.height > max_jpeg_side ||
      rgb.rgb.size() < size_t{rgb.width} * rgb.height * 3)
    return std::unexpected(out_of_range);
  return compress(rgb.rgb.data(), rgb.width, size_t{rgb.width} * 3, rgb.height, TJPF_RGB, quality);
}

std::expected<std::vector<uint8_t>, std::string> encode_rect_jpeg(Rect rect, const platform::Picture& picture,
                                                                  uint32_t divisor, uint32_t quality) {
  std::vector<uint8_t>& samples = encoder().samples;
  auto view = sample_rect(rect, picture, divisor, samples);
  if (!view) return std::unexpected(view.error());
  auto file = compress(view->first, view->width, view->pitch, view->height, TJPF_BGRX, quality);
  // Tile rows stay well below this; the samples of a whole large screen are let go again.
  if (samples.size() > max_kept_samples) std::vector<uint8_t>().swap(samples);
  return file;
}

std::expected<std::vector<std::vector<uint8_t>>, std::string> encode_rects(std::span<const Rect> rects,
                                                                           const platform::Picture& picture,
                                                                           uint32_t divisor,
                                                                           uint32_t quality) {
  std::vector<std::vector<uint8_t>> files;
  files.reserve(rects.size());
  for (const Rect& rect : rects) {
    auto file = encode_rect_jpeg(rect, picture, divisor, quality);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace korvane::live

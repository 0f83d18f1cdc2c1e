/*
 * Picks the dot colour for a state and decodes PNG bytes into RGBA pixels with libspng. Decoding
 * goes through buffer, header, size and pixels in that order, and the first step that fails ends
 * it with an error naming the step and spng's reason.
 */
#include "desktop/tray_pictures.h"

#include <memory>

#include <spng.h>

namespace korvane::desktop {

namespace {

// Lets the early error returns of the decoder free the context without a call of their own.
struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

std::unexpected<std::string> spng_failure(const char* step, int code) {
  return std::unexpected(std::string(step) + ": " + spng_strerror(code));
}

}  // namespace

TrayDot dot_for_state(std::string_view state) {
  if (state == "ok") return TrayDot::green;
  if (state == "paused" || state == "limited") return TrayDot::blue;
  if (state == "trouble" || state == "other_client") return TrayDot::red;
  return TrayDot::grey;
}

std::expected<platform::RgbaImage, std::string> decode_png_rgba(std::span<const unsigned char> png) {
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("no PNG decoder"));
  // spng reads from this buffer without copying it, so `png` must stay valid until the pixels are
  // decoded.
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return spng_failure("PNG buffer", e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return spng_failure("PNG header", e);
  size_t size = 0;
  // The size is in bytes, four per pixel: a 32 by 32 picture needs 4096.
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return spng_failure("PNG size", e);
  platform::RgbaImage image;
  image.width = static_cast<int32_t>(ihdr.width);
  image.height = static_cast<int32_t>(ihdr.height);
  image.pixels.resize(size);
  // SPNG_DECODE_TRNS applies a tRNS chunk, so transparency stored apart from the pixels also
  // reaches the alpha channel.
  if (int e = spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return spng_failure("PNG pixels", e);
  return image;
}

}  // namespace korvane::desktop

/*
 * Finds embedded pages by exact path and unpacks them. A lookup returns a pointer into the table
 * it was given, and the decoder then runs once over the whole entry into a buffer of the recorded
 * length, so a stream and length that disagree give an error instead of a page.
 */
#include "context/asset_table.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace korvane::context {
namespace {

// Lets unique_ptr free the decoder on every return path of decompress_asset.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // The search stops at the first key not less than the path, which may be a neighbour: among
  // "/a.css" and "/c.css", "/b.css" lands on "/c.css".
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress_asset(const Asset& asset) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected(std::string("decoder unavailable"));
  std::string out(asset.length, '\0');
  size_t available_in = asset.stored.size();
  const uint8_t* next_in = asset.stored.data();
  // Exactly the recorded room: a longer page shows as a need for more output.
  size_t available_out = out.size();
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
  BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                             &available_out, &next_out, nullptr);
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      if (available_in != 0) return std::unexpected(std::string("bytes after the end of the stream"));
      // With a recorded length of 10, a page of 8 bytes leaves 2 here and is refused.
      if (available_out != 0) return std::unexpected(std::string("shorter than its recorded length"));
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return std::unexpected(std::string("longer than its recorded length"));
    // The whole stream was passed in, so a wish for more input means it was cut short.
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return std::unexpected(std::string("truncated stream"));
    case BROTLI_DECODER_RESULT_ERROR:
      break;
  }
  return std::unexpected(std::string("corrupt stream: ") +
                         BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
}

}  // namespace korvane::context

#pragma once
// The embedded pages: a table keyed by request path ("/index.html"), each value the page's bytes
// compressed with Brotli, generated at build time from ui/ (see cmake/assets.cmake).
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvane::context {

struct Asset {
  std::string_view path;                  // "/" + the file name
  std::span<const unsigned char> stored;  // Brotli stream
  std::size_t length = 0;                 // bytes of the page itself
};

// The compiled-in table, sorted by path in byte order (possibly empty). Defined by the generated
// source.
std::span<const Asset> asset_table();

// The default window icon (icons/128x128.png), compiled in beside the pages.
std::string_view default_icon_png();

// The entry whose key is exactly `path`, or nullptr. `table` must be sorted by path.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);
inline const Asset* find_asset(std::string_view path) {
  return find_asset(asset_table(), path);
}

// The page's bytes. Fails when the stream is not valid Brotli, has bytes after its end, or does
// not decode to exactly `length` bytes; such a page is never served.
std::expected<std::string, std::string> decompress_asset(const Asset& asset);

}  // namespace korvane::context

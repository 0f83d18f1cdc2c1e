#pragma once
// Building the asset table at build time: compresses the pages and writes the C++ source that
// defines asset_table() and default_icon_png(). The korvane-pack-assets tool compiles this file
// itself (it runs before the core library exists); it lives here so the tests exercise the same code.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::context {

inline constexpr int asset_brotli_quality = 11;

struct PackedAsset {
  std::string path;    // "/" + file name
  std::string stored;  // Brotli stream
  std::size_t length = 0;
};

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& file);

// Brotli at quality 11 with the default window; deterministic for equal input.
std::expected<std::string, std::string> brotli_compress(std::string_view bytes);

// One entry per file, keyed "/" + its file name, sorted by key in byte order. Fails on a file
// that cannot be read or on two files of the same name.
std::expected<std::vector<PackedAsset>, std::string> pack_files(std::span<const std::filesystem::path> files);

// The generated source, its table sorted by path whatever the order of `assets`.
std::string render_asset_source(std::span<const PackedAsset> assets, std::string_view icon_png);

}  // namespace korvane::context

#pragma once
// Asset tables for tests: the fixture pages of tests/unit/data/pages packed by the same code as
// the build's table, and helpers to read the source tree.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "context/asset_pack.h"
#include "context/asset_table.h"

namespace korvane::testing_assets {

inline std::filesystem::path source_dir() {
  return KORVANE_SOURCE_DIR;
}
inline std::filesystem::path fixture_pages_dir() {
  return source_dir() / "tests/unit/data/pages";
}

// The regular files of a folder that are no dotfiles, sorted by name (what the build packs).
inline std::vector<std::filesystem::path> page_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string file_bytes(const std::filesystem::path& file) {
  auto bytes = context::read_file_bytes(file);
  return bytes ? *bytes : std::string();
}

// Views over packed entries; valid while `packed` lives unchanged.
inline std::vector<context::Asset> asset_views(const std::vector<context::PackedAsset>& packed) {
  std::vector<context::Asset> views;
  for (const auto& p : packed) {
    views.push_back(
        {p.path, {reinterpret_cast<const unsigned char*>(p.stored.data()), p.stored.size()}, p.length});
  }
  return views;
}

inline std::vector<context::PackedAsset> packed_fixture_pages() {
  auto files = page_files(fixture_pages_dir());
  auto packed = context::pack_files(files);
  return packed ? *packed : std::vector<context::PackedAsset>{};
}

}  // namespace korvane::testing_assets

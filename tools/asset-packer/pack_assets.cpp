// korvane-pack-assets --out FILE.cpp --icon ICON.png [PAGE...]
// Writes the asset table source: every page Brotli-compressed under "/" + its file name, and the
// default window icon. No page at all gives a valid empty table.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "context/asset_pack.h"

namespace fs = std::filesystem;
using korvane::context::pack_files;
using korvane::context::read_file_bytes;
using korvane::context::render_asset_source;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "korvane-pack-assets: %s\n", message.c_str());
  return 1;
}

// Through a temporary file, so a failed run never leaves a half-written source behind.
bool write_output(const fs::path& out, const std::string& text) {
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f.write(text.data(), static_cast<std::streamsize>(text.size())) || !f.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out;
  fs::path icon;
  std::vector<fs::path> pages;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--out" || arg == "--icon") && i + 1 < argc) {
      (arg == "--out" ? out : icon) = argv[++i];
    } else if (arg.starts_with("--")) {
      return fail("unknown option " + std::string(arg));
    } else {
      pages.emplace_back(arg);
    }
  }
  if (out.empty() || icon.empty()) return fail("usage: korvane-pack-assets --out FILE --icon PNG [PAGE...]");

  auto icon_png = read_file_bytes(icon);
  if (!icon_png) return fail(icon_png.error());
  if (icon_png->empty()) return fail("empty icon " + icon.string());
  auto assets = pack_files(pages);
  if (!assets) return fail(assets.error());
  if (!write_output(out, render_asset_source(*assets, *icon_png)))
    return fail("cannot write " + out.string());
  return 0;
}

/*
 * Packs page files into compressed assets, looks them up and unpacks them again, and renders them
 * as C++ source text. A page's key is a slash plus its file name, so folders do not count and two
 * equal names collide. Keys come out sorted, which makes both the table and the rendered text
 * independent of input order. The last tests read the rendered source back to check its bytes,
 * lengths and escapes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "asset_fixture.h"
#include "context/asset_pack.h"
#include "context/asset_table.h"

namespace ctx = korvane::context;
namespace fs = std::filesystem;
using namespace korvane::testing_assets;

namespace {

// Anything left from an earlier run is removed first, so the folder always starts empty.
fs::path make_temp_dir(const std::string& name) {
  fs::path dir = fs::path(testing::TempDir()) / ("korvane_pack_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write(const fs::path& file, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone reads it. Binary mode keeps the bytes as given.
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

TEST(PackAssets, RoundTripsEveryFixtureFileUnderItsSortedKey) {
  auto files = page_files(fixture_pages_dir());
  ASSERT_GE(files.size(), 5u);
  std::reverse(files.begin(), files.end());  // input order must not matter
  auto packed = ctx::pack_files(files);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  ASSERT_EQ(packed->size(), files.size());

  std::vector<std::string> keys;
  for (const auto& p : *packed) keys.push_back(p.path);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto views = asset_views(*packed);
  for (const auto& file : files) {
    std::string key = "/" + file.filename().string();
    const ctx::Asset* asset = ctx::find_asset(views, key);
    ASSERT_NE(asset, nullptr) << key;
    std::string original = file_bytes(file);
    // The recorded length is that of the unpacked page, not of the stored bytes.
    EXPECT_EQ(asset->length, original.size()) << key;
    auto page = ctx::decompress_asset(*asset);
    ASSERT_TRUE(page.has_value()) << key << ": " << page.error();
    EXPECT_EQ(*page, original) << key;  // also the empty file and the binary one with NUL bytes
  }
}

TEST(PackAssets, OutputIsDeterministicWhateverTheInputOrder) {
  auto files = page_files(fixture_pages_dir());
  auto first = ctx::pack_files(files);
  std::reverse(files.begin(), files.end());
  auto second = ctx::pack_files(files);
  ASSERT_TRUE(first && second);
  std::string icon = "\x89PNG fake icon";
  std::string text = ctx::render_asset_source(*first, icon);
  EXPECT_EQ(text, ctx::render_asset_source(*second, icon));

  // Here the packed entries themselves are reversed, so the renderer cannot lean on pack_files
  // having sorted them.
  std::vector<ctx::PackedAsset> shuffled(first->rbegin(), first->rend());
  EXPECT_EQ(text, ctx::render_asset_source(shuffled, icon));
}

TEST(PackAssets, CompressesTextPages) {
  std::string text;
  // Two hundred identical rows compress very well, so the limit of a tenth leaves ample room.
  for (int i = 0; i < 200; ++i) text += "<p class=\"row\">The same row of the page, once more.</p>\n";
  auto stored = ctx::brotli_compress(text);
  ASSERT_TRUE(stored.has_value());
  EXPECT_LT(stored->size(), text.size() / 10);
}

TEST(PackAssets, RefusesTwoPagesOfTheSameNameAndUnreadableFiles) {
  fs::path dir = make_temp_dir("dup");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write(dir / "a" / "index.html", "one");
  write(dir / "b" / "index.html", "two");
  std::vector<fs::path> same_name{dir / "a" / "index.html", dir / "b" / "index.html"};
  auto dup = ctx::pack_files(same_name);
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("/index.html"), std::string::npos);

  // The first file is readable, so the missing one alone must fail the whole pack; no partial
  // table is returned.
  std::vector<fs::path> missing{dir / "a" / "index.html", dir / "no-such-page.js"};
  EXPECT_FALSE(ctx::pack_files(missing).has_value());
  fs::remove_all(dir);
}

TEST(PackAssets, NoPagesGiveAnEmptyTable) {
  auto packed = ctx::pack_files({});
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(packed->empty());
  std::string text = ctx::render_asset_source(*packed, "icon");
  EXPECT_NE(text.find("std::span<const Asset> asset_table() { return {}; }"), std::string::npos);
  EXPECT_EQ(text.find("stored_"), std::string::npos);
}

// The source must carry the stored bytes and the recorded length exactly, and keep odd file
// names from breaking out of their string literal.
TEST(PackAssets, RenderedSourceCarriesBytesLengthAndEscapedKey) {
  // The explicit length is needed because the first byte is NUL: built from the pointer alone, the
  // string would be empty.
  std::string stored("\x00\x01\x7f\x80\xff", 5);
  // The length 4242 has nothing to do with the five stored bytes, which shows that it is copied
  // and not computed from them.
  std::vector<ctx::PackedAsset> assets{{"/a\"b\\c?\xc3\xa9.js", stored, 4242}};
  std::string text = ctx::render_asset_source(assets, {});

  // Escapes are three octal digits, the longest an octal escape can be, so the next character
  // cannot join them: the quote before "b" becomes \042b, whereas a hex escape would swallow the
  // b. The question mark is escaped as \077 too.
  EXPECT_NE(text.find(R"({"/a\042b\134c\077\303\251.js", stored_0, 4242},)"), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(stored_0\[\] = \{([^}]*)\})")));
  std::string array = m[1].str();
  std::string decoded;
  std::regex byte(R"(0x([0-9a-f]{2}),)");
  for (auto it = std::sregex_iterator(array.begin(), array.end(), byte); it != std::sregex_iterator(); ++it)
    decoded += static_cast<char>(std::stoi((*it)[1].str(), nullptr, 16));
  EXPECT_EQ(decoded, stored);
  EXPECT_NE(text.find("std::string_view default_icon_png() { return {}; }"), std::string::npos);
}

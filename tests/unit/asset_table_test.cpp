/*
 * Checks the lookup and unpacking of packed pages: a key is found only on an exact match, a page
 * is accepted only when its stream decodes to the recorded length, and the compiled-in data agrees
 * with the source folder. The first two tests work on fixture pages, turned into a table by
 * asset_views from a packed vector that stays in scope as long as the table is used. The last two
 * compare the compiled-in table and icon with files on disk.
 */
#include <gtest/gtest.h>

#include "asset_fixture.h"
#include "context/asset_table.h"

namespace ctx = korvane::context;
using namespace korvane::testing_assets;

TEST(AssetTable, FindsOnlyExactKeys) {
  auto packed = packed_fixture_pages();
  auto table = asset_views(packed);
  ASSERT_FALSE(table.empty());
  for (const auto& entry : table) {
    const ctx::Asset* found = ctx::find_asset(table, entry.path);
    ASSERT_NE(found, nullptr) << entry.path;
    EXPECT_EQ(found->path, entry.path);
  }
  // Near misses of one key: lookup does no trimming, case folding, path normalising or percent
  // decoding. The entry with the NUL needs its explicit length of 12, because "/plain.html" has 11
  // characters and a string_view built without a length would stop there.
  const std::string_view missing[] = {
      "",
      "/",
      "plain.html",
      "/plain.html/..",
      "/plain.html/",
      "/../plain.html",
      "/./plain.html",
      "//plain.html",
      "/PLAIN.HTML",
      "/plain.htm",
      "/plain.html ",
      "/plain.html?x=1",
      "/plain.html#top",
      "/plain.html%00",
      std::string_view("/plain.html\0", 12),
      "/data/plain.html",
      "\\plain.html",
      "/zzz",
  };
  for (std::string_view path : missing) EXPECT_EQ(ctx::find_asset(table, path), nullptr) << path;
}

TEST(AssetTable, RefusesStoredPagesThatDoNotDecodeToTheirRecordedLength) {
  auto packed = packed_fixture_pages();
  auto it = std::find_if(packed.begin(), packed.end(), [](const auto& p) { return p.path == "/bar.html"; });
  ASSERT_NE(it, packed.end());
  const ctx::PackedAsset good = *it;

  struct Case {
    const char* what;
    ctx::PackedAsset asset;
  };
  // Each case gets its own copy of the good page with one thing changed, so a refusal can be
  // traced to that change.
  auto with = [&](auto change) {
    ctx::PackedAsset a = good;
    change(a);
    return a;
  };
  const Case cases[] = {
      {"length one more", with([](auto& a) { a.length += 1; })},
      {"length one less", with([](auto& a) { a.length -= 1; })},
      {"length zero", with([](auto& a) { a.length = 0; })},
      {"truncated stream", with([](auto& a) { a.stored.pop_back(); })},
      {"bytes after the stream", with([](auto& a) { a.stored += '\x00'; })},
      {"no stream at all", with([](auto& a) { a.stored.clear(); })},
      {"not Brotli", with([](auto& a) { a.stored.assign(a.stored.size(), '\xff'); })},
  };
  for (const Case& c : cases) {
    std::vector<ctx::PackedAsset> one{c.asset};
    auto views = asset_views(one);
    auto page = ctx::decompress_asset(views[0]);
    EXPECT_FALSE(page.has_value()) << c.what;
  }
  // The unchanged page must still decode; otherwise a broken fixture could explain all the
  // refusals above.
  std::vector<ctx::PackedAsset> one{good};
  EXPECT_TRUE(ctx::decompress_asset(asset_views(one)[0]).has_value());
}

// The compiled-in table is exactly the pages of ui/, each decoding to its recorded length and to
// the file's bytes, so the generated source and the build's file list are checked together.
TEST(AssetTable, CompiledTableHoldsExactlyThePagesOfUi) {
  auto files = page_files(source_dir() / "ui");
  std::vector<std::string> expected_keys;
  for (const auto& f : files) expected_keys.push_back("/" + f.filename().string());
  std::vector<std::string> keys;
  for (const auto& a : ctx::asset_table()) keys.emplace_back(a.path);
  EXPECT_EQ(keys, expected_keys);  // sorted in byte order on both sides
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The EXPECT_EQ on the keys does not stop the test, so the loop is bounded by both sizes in case
  // they differ.
  for (size_t i = 0; i < files.size() && i < ctx::asset_table().size(); ++i) {
    const ctx::Asset& asset = ctx::asset_table()[i];
    auto page = ctx::decompress_asset(asset);
    ASSERT_TRUE(page.has_value()) << asset.path << ": " << page.error();
    EXPECT_EQ(page->size(), asset.length) << asset.path;
    EXPECT_EQ(*page, file_bytes(files[i])) << asset.path;
    // Compares addresses: the lookup has to return the table's own element, not an equal one.
    EXPECT_EQ(ctx::find_asset(asset.path), &asset);
  }
}

TEST(AssetTable, DefaultIconIsTheCommittedPng) {
  std::string icon = file_bytes(source_dir() / "icons/128x128.png");
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(ctx::default_icon_png(), icon);
  // The eight bytes of the PNG signature, so a committed file of another format fails even though
  // both sides are equal.
  EXPECT_TRUE(ctx::default_icon_png().starts_with("\x89PNG\r\n\x1a\n"));
}

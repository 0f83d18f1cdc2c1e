/*
 * Serves stored pages by exact path and checks the status, content type, body and security policy
 * of each response. A page containing the nonce placeholder gets a new random nonce, written into
 * both its body and its own policy header; other responses keep the plain policy. Unknown paths
 * give 404 and damaged entries give 500, without page content. The fixture packs the test pages
 * once per test, and a test that changes them must rebuild the table.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <sodium.h>

#include "asset_fixture.h"
#include "context/content_policy.h"
#include "context/page_server.h"

namespace ctx = korvane::context;
using korvane::platform::PageResponse;
using namespace korvane::testing_assets;

namespace {

constexpr std::string_view plain_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost";

// The value of the one policy header; fails the test when there is not exactly one.
std::string policy_of(const PageResponse& r) {
  std::vector<std::string> values;
  for (const auto& [name, value] : r.headers)
    if (name == "Content-Security-Policy") values.push_back(value);
  // This records a failure but does not stop, so the return below still has to cope with an empty
  // list.
  EXPECT_EQ(values.size(), 1u);
  return values.empty() ? std::string() : values[0];
}

// The nonce of a policy whose style-src carries one, else "".
std::string nonce_in_policy(const std::string& policy) {
  std::smatch m;
  // The whole policy must match, with the nonce as the only variable part. A plain policy
  // therefore gives an empty string, as does one with any extra or reordered directive.
  std::regex re(R"(^default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-([A-Za-z0-9+/=]+)'; )"
                R"(img-src 'self' data:; connect-src ipc: http://ipc\.localhost$)");
  return std::regex_match(policy, m, re) ? m[1].str() : std::string();
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes after the whole match, so overlapping occurrences are not counted twice. An
  // empty search text would never reach the end.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Members are initialized in the order of declaration, so packed has to stay above table, which is
// built from it.
class PageServer : public ::testing::Test {
 protected:
  std::vector<ctx::PackedAsset> packed = packed_fixture_pages();
  std::vector<ctx::Asset> table = asset_views(packed);
  PageResponse serve(std::string_view path) { return ctx::serve_page(table, path); }
};

}  // namespace

TEST(ContentPolicy, IsExactlyTheFourDirectives) {
  EXPECT_EQ(ctx::content_security_policy(), plain_policy);
  EXPECT_EQ(ctx::content_security_policy_with_style_nonce("abc+/="),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-abc+/='; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
}

TEST_F(PageServer, PageWithoutPlaceholderIsServedAsStoredUnderThePlainPolicy) {
  PageResponse r = serve("/plain.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, file_bytes(fixture_pages_dir() / "plain.html"));
  EXPECT_EQ(policy_of(r), plain_policy);
}

TEST_F(PageServer, PlaceholderPageGetsAFreshNonceInBodyAndPolicyOfThatResponseOnly) {
  std::string original = file_bytes(fixture_pages_dir() / "bar.html");
  // Two placeholders are needed to show that every occurrence is replaced, and by the same nonce.
  ASSERT_EQ(count(original, ctx::style_nonce_placeholder), 2u);

  std::set<std::string> nonces;
  for (int i = 0; i < 4; ++i) {
    PageResponse r = serve("/bar.html");
    ASSERT_EQ(r.status, 200);
    std::string nonce = nonce_in_policy(policy_of(r));
    ASSERT_FALSE(nonce.empty()) << policy_of(r);
    EXPECT_EQ(r.body.find(ctx::style_nonce_placeholder), std::string::npos);
    EXPECT_EQ(count(r.body, "<style nonce=\"" + nonce + "\">"), 2u) << r.body;

    // Apart from the nonce, the page is the stored one.
    std::string restored = r.body;
    // After a replacement the search skips the length of the inserted placeholder, not of the
    // nonce, because the text at that position has already changed.
    for (size_t at = restored.find(nonce); at != std::string::npos;
         at = restored.find(nonce, at + ctx::style_nonce_placeholder.size()))
      restored.replace(at, nonce.size(), ctx::style_nonce_placeholder);
    EXPECT_EQ(restored, original);

    // The buffer is larger than needed so that an overlong nonce is decoded and then fails the
    // length check. Sixteen bytes make 24 base64 characters, padding included.
    unsigned char raw[64];
    size_t raw_len = 0;
    ASSERT_EQ(sodium_base642bin(raw, sizeof raw, nonce.data(), nonce.size(), nullptr, &raw_len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(raw_len, 16u);
    nonces.insert(nonce);

    // The nonce belongs to that response: the next plain page and the shared policy stay plain.
    EXPECT_EQ(policy_of(serve("/plain.html")), plain_policy);
    EXPECT_EQ(ctx::content_security_policy(), plain_policy);
  }
  // A set drops duplicates, so four entries mean that no nonce was repeated.
  EXPECT_EQ(nonces.size(), 4u);
}

// Only the last extension counts, and it needs its dot: "/page.html.bak" and "/html" both fall
// back to application/octet-stream.
TEST_F(PageServer, ContentTypeFollowsTheExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/notes.txt", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"/page.html.bak", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ctx::content_type_for(c.path), c.type) << c.path;
  EXPECT_EQ(serve("/blob.png").content_type, "image/png");
  EXPECT_EQ(serve("/blob.png").body, file_bytes(fixture_pages_dir() / "blob.png"));
  EXPECT_EQ(serve("/app.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve("/empty.txt").status, 200);
  EXPECT_EQ(serve("/empty.txt").body, "");
}

TEST_F(PageServer, UnknownPathsAreNotFound) {
  // Paths are compared as they stand. Nothing is normalized or decoded: "%62" is an encoded "b",
  // yet "/%62ar.html" does not find "/bar.html", and neither does the name with a query or without
  // its slash.
  for (std::string_view path : {"/missing.html", "/bar.html/..", "/../bar.html", "/", "", "bar.html",
                                "/bar.html?x=1", "/%62ar.html"}) {
    PageResponse r = serve(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << path;
    EXPECT_EQ(policy_of(r), plain_policy) << path;
  }
}

TEST_F(PageServer, CorruptStoredPageIsAServerErrorNeverItsBytes) {
  auto bar = std::find_if(packed.begin(), packed.end(), [](const auto& p) { return p.path == "/bar.html"; });
  auto plain =
      std::find_if(packed.begin(), packed.end(), [](const auto& p) { return p.path == "/plain.html"; });
  ASSERT_TRUE(bar != packed.end() && plain != packed.end());
  // The two entries are damaged differently: the first still has its full compressed data but
  // claims seven bytes too many, while the second loses the last byte of its compressed stream.
  bar->length += 7;
  plain->stored.pop_back();
  // The table was built before the damage, so it must be rebuilt to carry the changed length and
  // the shortened data.
  table = asset_views(packed);
  for (std::string_view path : {"/bar.html", "/plain.html"}) {
    PageResponse r = serve(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << path;
  }
  // Damage stays confined to its own entry; the rest of the table is still served.
  EXPECT_EQ(serve("/app.js").status, 200);
}

// The overload without a table argument serves from the compiled-in pages. Should that table be
// empty, the loop checks nothing and only the 404 below remains.
TEST(PageServerCompiled, EveryCompiledPageIsServed) {
  for (const ctx::Asset& asset : ctx::asset_table()) {
    PageResponse r = ctx::serve_page(asset.path);
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_FALSE(policy_of(r).empty());
    EXPECT_EQ(r.body.find(ctx::style_nonce_placeholder), std::string::npos) << asset.path;
  }
  EXPECT_EQ(ctx::serve_page("/no-such-page.html").status, 404);
}

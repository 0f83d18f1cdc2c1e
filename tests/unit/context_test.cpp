#include <gtest/gtest.h>

#include <sodium.h>

#include <korvane/deployment.h>

#include "asset_fixture.h"
#include "context/app_context.h"
#include "context/page_server.h"
#include "context/semantic_version.h"

namespace ctx = korvane::context;
namespace platform = korvane::platform;
using namespace korvane::testing_assets;

namespace {

// Decodes padded Base64 of the standard alphabet. The buffer starts at the length of the text,
// which is more than enough since decoding shrinks it, and is then cut to the decoded length. Bad
// input gives a marker that matches no expected key, so the comparison fails visibly.
std::string from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "<not base64>";
  out.resize(len);
  return out;
}

// The other values stay valid, so a failing build can be put down to the version.
ctx::ContextValues values_with(std::string_view version) {
  ctx::ContextValues v = ctx::deployment_values();
  v.version = version;
  return v;
}

}  // namespace

TEST(SemanticVersion, ParsesValidVersions) {
  struct Case {
    std::string_view text;
    ctx::SemanticVersion want;
  };
  // Leading zeros are allowed in build parts ("007") and in pre-release parts that contain a
  // letter ("0a"), and hyphens may stand alone ("--"). The last case is the largest number that
  // fits in 64 bits.
  const Case cases[] = {
      {"0.1.1-alpha.106", {0, 1, 1, {"alpha", "106"}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-0a.x-y-z.--+build.007", {1, 0, 0, {"0a", "x-y-z", "--"}, {"build", "007"}}},
      {"1.2.3+sha.5114f85", {1, 2, 3, {}, {"sha", "5114f85"}}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    auto v = ctx::parse_semantic_version(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(SemanticVersion, RejectsInvalidVersions) {
  // The refusals cover missing or extra numbers, leading zeros in numeric parts, empty parts
  // between dots, foreign characters and surrounding spaces. 18446744073709551616 is one more than
  // 64 bits can hold and must be refused, not wrapped to 0.
  for (std::string_view text : {"",
                                "1",
                                "1.2",
                                "1.2.3.4",
                                "v1.2.3",
                                "01.2.3",
                                "1.02.3",
                                "1.2.03",
                                "1.2.3-",
                                "1.2.3-alpha..1",
                                "1.2.3-01",
                                "1.2.3-alpha.01",
                                "1.2.3+",
                                "1.2.3+a..b",
                                "1.2.3-a b",
                                " 1.2.3",
                                "1.2.3 ",
                                "1.2.-3",
                                "1.2.x",
                                "-1.2.3",
                                "18446744073709551616.0.0",
                                "1.2.3-al_pha",
                                "1..3"}) {
    EXPECT_FALSE(ctx::parse_semantic_version(text).has_value()) << text;
  }
}

TEST(AppContext, CarriesTheIdentityCapabilityAndDeploymentValues) {
  auto c = ctx::build_app_context();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->product_name, "Korvane");
  EXPECT_EQ(c->version, "0.1.1-alpha.106");
  EXPECT_EQ(c->semantic_version, (ctx::SemanticVersion{0, 1, 1, {"alpha", "106"}, {}}));
  EXPECT_EQ(c->app_id, "com.korvane.desktop");
  EXPECT_EQ(c->package_name, "korvane-desktop");
  EXPECT_EQ(c->description,
            "Korvane for Linux: tray, settings, chat and signed updates around the Korvane client");
  EXPECT_EQ(c->bridge_labels, (std::vector<std::string>{"settings", "agent", "live"}));
  EXPECT_EQ(c->icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico",
                                                "icons/icon.png"}));
  EXPECT_EQ(c->service_host, korvane::deployment::service_host);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c->signin_hosts[i], korvane::deployment::signin_hosts[i]);
  EXPECT_EQ(c->update_pubkey_file, korvane::deployment::update_pubkey_file);
  EXPECT_EQ(c->default_icon_png, file_bytes(source_dir() / "icons/128x128.png"));
}

TEST(AppContext, SettingsWindowIsTheConfiguredHiddenWindow) {
  auto c = ctx::build_app_context();
  ASSERT_TRUE(c.has_value());
  const platform::WindowSpec& w = c->settings_window;
  EXPECT_EQ(w.label, "settings");
  ASSERT_TRUE(std::holds_alternative<platform::LocalPage>(w.content));
  EXPECT_EQ(std::get<platform::LocalPage>(w.content).path, "/index.html");
  EXPECT_EQ(w.title, "Korvane");
  EXPECT_EQ(w.inner_size, (platform::LogicalSize{520, 720}));
  EXPECT_EQ(w.min_inner_size, (platform::LogicalSize{420, 560}));
  EXPECT_FALSE(w.position.has_value());
  // The window is created hidden and has to be shown by a later step. No position is set either.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.focused);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.transparent);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_TRUE(w.init_scripts.empty());
}

TEST(AppContext, UpdaterFetchesTheReleaseManifestWithTheCompiledKey) {
  auto c = ctx::build_app_context();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->updater.endpoints,
            std::vector<std::string>{"https://" + std::string(korvane::deployment::service_host) +
                                     "/download/desktop/latest.json"});
  EXPECT_TRUE(c->updater.require_signed_version);
  EXPECT_EQ(c->updater.install_mode, "passive");
  // The updater takes the whole text of the key file as Base64. Decoding it must give back exactly
  // that text, comment line included.
  EXPECT_EQ(from_base64(c->updater.pubkey), korvane::deployment::update_pubkey_file);

  // The committed key: a comment line and a key line, 152 characters of Base64.
  std::string key_text = file_bytes(source_dir() / "cmake/update-key.pub");
  while (!key_text.empty() && (key_text.back() == '\n' || key_text.back() == '\r')) key_text.pop_back();
  // The line ends at the end of the file are stripped before this, so the length checked below
  // does not depend on how the file was saved. The host is a made-up one, which shows that the
  // endpoint is built from the argument.
  auto committed = ctx::updater_config("updates.example.test", key_text);
  EXPECT_EQ(committed.pubkey.size(), 152u);
  EXPECT_TRUE(from_base64(committed.pubkey).starts_with("untrusted comment: "));
  EXPECT_EQ(committed.endpoints,
            std::vector<std::string>{"https://updates.example.test/download/desktop/latest.json"});
}

// A bad value has to stop the build with an error instead of yielding a half-filled context. For a
// bad version the error text must also name the version.
TEST(AppContext, BuildFailsOnBadValues) {
  for (std::string_view version : {"", "0.1.1-alpha..106", "0.1", "v0.1.1", "0.1.1-alpha.0106"}) {
    auto c = ctx::build_app_context(values_with(version));
    ASSERT_FALSE(c.has_value()) << version;
    EXPECT_NE(c.error().find("version"), std::string::npos) << c.error();
  }
  ctx::ContextValues no_host = ctx::deployment_values();
  no_host.service_host = "";
  EXPECT_FALSE(ctx::build_app_context(no_host).has_value());
  ctx::ContextValues no_key = ctx::deployment_values();
  no_key.update_pubkey_file = "";
  EXPECT_FALSE(ctx::build_app_context(no_key).has_value());
  ctx::ContextValues no_signin = ctx::deployment_values();
  // One empty host among the sign-in hosts is enough to fail the build, even with the others
  // filled in.
  no_signin.signin_hosts[2] = "";
  EXPECT_FALSE(ctx::build_app_context(no_signin).has_value());
}

TEST(AppContext, ShellConfigHandsOverIdentityWindowPagesAndBridge) {
  auto c = ctx::build_app_context();
  ASSERT_TRUE(c.has_value());
  platform::ShellConfig s = ctx::shell_config(*c);
  EXPECT_EQ(s.app_id, "com.korvane.desktop");
  EXPECT_EQ(s.product_name, "Korvane");
  ASSERT_EQ(s.windows.size(), 1u);
  EXPECT_EQ(s.windows[0].label, "settings");
  EXPECT_FALSE(s.windows[0].visible);
  EXPECT_EQ(s.bridge_labels, c->bridge_labels);
  EXPECT_EQ(s.default_icon_png, c->default_icon_png);
  // Must be set before the calls below, since calling an empty function would throw.
  ASSERT_TRUE(s.page_server);
  EXPECT_EQ(s.page_server("/no-such-page.html").status, 404);
  // Goes through the whole asset table, so a newly added asset is covered without a change here.
  // The content type is derived from the path.
  for (const ctx::Asset& asset : ctx::asset_table()) {
    platform::PageResponse r = s.page_server(asset.path);
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.content_type, ctx::content_type_for(asset.path));
  }
}

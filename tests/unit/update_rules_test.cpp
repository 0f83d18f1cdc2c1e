// What an update attempt asks and accepts: channels, installer names, offers and version order.
#include <gtest/gtest.h>

#include "update/update_rules.h"

namespace korvane::update {
namespace {

const std::string host = "korvane.test";

// The signature is the same throughout, so the rows of the tables differ in version and URL alone.
OfferedUpdate offer(std::string version, std::string url) {
  return {std::move(version), std::move(url), "sig"};
}

// A channel asks itself first and then the steadier ones, so alpha also hears of beta and release
// offers, while release asks nothing but itself.
TEST(UpdateRules, CandidateChannelsAndPrefixes) {
  EXPECT_EQ(candidate_channels("alpha"), (std::vector<std::string>{"alpha", "beta", "release"}));
  EXPECT_EQ(candidate_channels("beta"), (std::vector<std::string>{"beta", "release"}));
  EXPECT_EQ(candidate_channels("release"), (std::vector<std::string>{"release"}));
  // An unknown name gets the release list and not an empty one, so there is still a manifest to
  // ask.
  EXPECT_EQ(candidate_channels("nightly"), (std::vector<std::string>{"release"}));
  EXPECT_EQ(download_prefix("alpha"), "/download/desktop/alpha/");
  EXPECT_EQ(download_prefix("beta"), "/download/desktop/beta/");
  // The comparison is exact: "Beta" is not beta and gets the folder of release, which has no
  // channel part.
  EXPECT_EQ(download_prefix("Beta"), "/download/desktop/");
  // The channel's folder comes from the same rule as the download prefix, so the manifest lies
  // beside the installers it names.
  EXPECT_EQ(manifest_url(host, "beta"), "https://korvane.test/download/desktop/beta/latest.json");
  EXPECT_EQ(manifest_url(host, "release"), "https://korvane.test/download/desktop/latest.json");
}

// The path must begin with the channel's folder, and what follows must be a single plain file name
// that ends in "-setup.exe" in lower case. For /download/desktop/a/b-setup.exe the rest is
// a/b-setup.exe, and its slash makes it fail. A blank or a plus sign is refused too.
TEST(UpdateRules, InstallerNames) {
  struct Case {
    const char* path;
    // The same path can be right for one channel and wrong for another: the beta folder fails when
    // alpha is asked.
    const char* channel;
    bool ok;
  } cases[] = {
      {"/download/desktop/KORVANE_0.2.0_x64-setup.exe", "release", true},
      {"/download/desktop/beta/KORVANE_0.2.0-beta.4_x64-setup.exe", "beta", true},
      {"/download/desktop/-setup.exe", "release", true},  // 10 characters: passes, matches no version
      {"/download/desktop/x-setup.exe", "release", true},
      {"/download/desktop/KORVANE_0.2.0_x64-setup.EXE", "release", false},
      {"/download/desktop/KORVANE 0.2.0-setup.exe", "release", false},
      {"/download/desktop/a/b-setup.exe", "release", false},
      {"/download/desktop/KORVANE_0.2.0+1-setup.exe", "release", false},
      {"/download/desktop/beta/KORVANE_0.2.0_x64-setup.exe", "alpha", false},
      {"/other/KORVANE_0.2.0_x64-setup.exe", "release", false},
      {"/download/desktop/setup.exe", "release", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_installer_name(c.path, c.channel), c.ok) << c.path << " " << c.channel;
}

// Three things must agree: the version has the form of the candidate channel, the URL is spelled
// exactly as expected on the plain host, and the file name is the one for that version. An
// installer of 0.2.0 offered as 0.2.1 fails on the last, although both parts are fine by
// themselves.
TEST(UpdateRules, AnOfferIsAcceptableOnlyInItsChannelsFormFromThePlainServiceOrigin) {
  // The good release URL. The rows that add a query, a fragment or white space start from it, so
  // the addition alone is what makes them fail.
  const std::string release = "https://korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe";
  struct Case {
    const char* what;
    OfferedUpdate offer;
    // The channel whose manifest gave the offer. It decides both the form of the version and the
    // folder: 0.2.0-alpha.3 is refused on beta even though its URL lies in the beta folder.
    const char* candidate;
    bool ok;
  } cases[] = {
      {"release", offer("0.2.0", release), "release", true},
      {"beta",
       offer("0.2.0-beta.4", "https://korvane.test/download/desktop/beta/KORVANE_0.2.0-beta.4_x64-setup.exe"),
       "beta", true},
      {"alpha",
       offer("0.1.1-alpha.107",
             "https://korvane.test/download/desktop/alpha/KORVANE_0.1.1-alpha.107_x64-setup.exe"),
       "alpha", true},
      {"a pre-release on release",
       offer("1.0.0-rc.1", "https://korvane.test/download/desktop/KORVANE_1.0.0-rc.1_x64-setup.exe"),
       "release", false},
      {"beta with two numbers",
       offer("0.2.0-beta.4.1",
             "https://korvane.test/download/desktop/beta/KORVANE_0.2.0-beta.4.1_x64-setup.exe"),
       "beta", false},
      {"beta without a number",
       offer("0.2.0-beta", "https://korvane.test/download/desktop/beta/KORVANE_0.2.0-beta_x64-setup.exe"),
       "beta", false},
      {"alpha offered on beta",
       offer("0.2.0-alpha.3",
             "https://korvane.test/download/desktop/beta/KORVANE_0.2.0-alpha.3_x64-setup.exe"),
       "beta", false},
      {"not a version", offer("v0.2.0", "https://korvane.test/download/desktop/KORVANE_v0.2.0_x64-setup.exe"),
       "release", false},
      {"build metadata",
       offer("0.2.0+7", "https://korvane.test/download/desktop/KORVANE_0.2.0+7_x64-setup.exe"), "release",
       false},
      {"http", offer("0.2.0", "http://korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"an explicit port",
       offer("0.2.0", "https://korvane.test:8443/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"another host",
       offer("0.2.0", "https://cdn.korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"a user", offer("0.2.0", "https://u@korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"),
       "release", false},
      {"a password", offer("0.2.0", "https://u:p@korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"),
       "release", false},
      {"a query", offer("0.2.0", release + "?x=1"), "release", false},
      {"an empty query", offer("0.2.0", release + "?"), "release", false},
      {"a fragment", offer("0.2.0", release + "#x"), "release", false},
      {"another version's installer", offer("0.2.1", release), "release", false},
      {"another channel's folder",
       offer("0.2.0", "https://korvane.test/download/desktop/beta/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"a name of its own", offer("0.2.0", "https://korvane.test/download/desktop/-setup.exe"), "release",
       false},
      {"not a URL", offer("0.2.0", "korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"a trailing dot on the host",
       offer("0.2.0", "https://korvane.test./download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"an encoded dot in the name",
       offer("0.2.0", "https://korvane.test/download/desktop/KORVANE_0.2.0_x64-setup%2Eexe"), "release",
       false},
      // Texts that the URL parser rewrites into the checked URL: another reader of the same text
      // (an HTTP client) may reach another host or path, so only the serialization itself passes.
      {"backslash user info and backslash dot segments",
       offer("0.2.0",
             "https://korvane.test\\@elsewhere.test/..\\..\\download/desktop/KORVANE_0.2.0_x64-setup.exe"),
       "release", false},
      {"backslashes for slashes",
       offer("0.2.0", "https://korvane.test\\download\\desktop\\KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"backslashes after the scheme",
       offer("0.2.0", "https:\\\\korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"encoded dot segments",
       offer("0.2.0", "https://korvane.test/download/desktop/%2e%2e/desktop/KORVANE_0.2.0_x64-setup.exe"),
       "release", false},
      {"a half-encoded dot segment",
       offer("0.2.0", "https://korvane.test/download/x/%2E./desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"the other half encoded",
       offer("0.2.0", "https://korvane.test/download/x/.%2e/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"an encoded single dot",
       offer("0.2.0", "https://korvane.test/download/desktop/%2E/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"plain dot segments",
       offer("0.2.0", "https://korvane.test/download/x/../desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"an empty user", offer("0.2.0", "https://@korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"),
       "release", false},
      {"an empty user and password",
       offer("0.2.0", "https://:@korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"a percent-encoded host",
       offer("0.2.0", "https://%6Borvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"an upper-case host",
       offer("0.2.0", "https://KORVANE.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release", false},
      {"an upper-case scheme",
       offer("0.2.0", "HTTPS://korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release", false},
      {"the default port written out",
       offer("0.2.0", "https://korvane.test:443/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"no slashes after the scheme",
       offer("0.2.0", "https:korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release", false},
      {"a tab in the host",
       offer("0.2.0", "https://korvane.te\tst/download/desktop/KORVANE_0.2.0_x64-setup.exe"), "release",
       false},
      {"a leading blank", offer("0.2.0", " " + release), "release", false},
      {"a trailing blank", offer("0.2.0", release + " "), "release", false},
      {"a trailing line break", offer("0.2.0", release + "\n"), "release", false},
  };
  for (const auto& c : cases) {
    // The result is the parsed version, or nothing if the offer is refused; no reason is given,
    // which is why each row carries a description.
    auto accepted = acceptable_version(c.offer, c.candidate, host);
    EXPECT_EQ(accepted.has_value(), c.ok) << c.what;
    // A row that should have passed but was refused has already failed above; this keeps it from
    // dereferencing an empty result.
    if (accepted) {
      // Written out again, the parsed version gives the offered text, so nothing was lost or
      // changed in parsing.
      EXPECT_EQ(canonical_version(*accepted), c.offer.version) << c.what;
    }
  }
}

TEST(UpdateRules, VersionsByPrecedenceThenBuildMetadata) {
  auto v = [](const char* text) { return *context::parse_semantic_version(text); };
  // Each greater than the one before it.
  const char* ordered[] = {"0.1.1-alpha.9", "0.1.1-alpha.10", "0.1.1-alpha.beta", "0.1.1-beta.2",
                           "0.1.1",         "0.1.1+1",        "0.1.1+1.1",        "0.1.1+2",
                           "0.2.0-rc.1",    "0.2.0",          "0.10.0",           "1.0.0"};
  // Compares neighbours. The condition is written as i + 1 so that the last step still has an
  // element after it.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    // Numbers compare as numbers: alpha.9 comes before alpha.10, and 0.2.0 before 0.10.0, where a
    // comparison as text would turn both around. A numeric part ranks below a word, so alpha.10
    // comes before alpha.beta. Build metadata counts here as well, although Semantic Versioning
    // leaves it out of precedence: 0.1.1 is below 0.1.1+1.
    EXPECT_LT(compare_precedence(v(ordered[i]), v(ordered[i + 1])), 0)
        << ordered[i] << " < " << ordered[i + 1];
    // Swapping the arguments must turn the sign around, or the choice would depend on the order in
    // which the channels are asked.
    EXPECT_GT(compare_precedence(v(ordered[i + 1]), v(ordered[i])), 0);
    // The first argument is the best so far and the second the newcomer; true means that the
    // newcomer is greater and takes its place.
    EXPECT_TRUE(compare_versions(v(ordered[i]), v(ordered[i + 1])));
    EXPECT_FALSE(compare_versions(v(ordered[i + 1]), v(ordered[i])));
  }
  // Zero is kept for versions that are equal in every part.
  EXPECT_EQ(compare_precedence(v("1.2.3-beta.1"), v("1.2.3-beta.1")), 0);
  EXPECT_FALSE(compare_versions(v("1.0.0"), v("1.0.0")));  // an equal one does not replace the best
  // With no best yet, a first version wins however low it is, so a search can start from an empty
  // value.
  EXPECT_TRUE(compare_versions(std::nullopt, v("0.0.1")));
  // The pre-release and the build metadata both survive parsing and writing out.
  EXPECT_EQ(canonical_version(v("1.2.3-beta.1+x.7")), "1.2.3-beta.1+x.7");
  // The name an acceptable offer's URL has to end with, built from the version and not taken from
  // the manifest.
  EXPECT_EQ(installer_file_name(v("0.2.0-beta.4")), "KORVANE_0.2.0-beta.4_x64-setup.exe");
}

}  // namespace
}  // namespace korvane::update

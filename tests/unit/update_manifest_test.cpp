#include "update/update_manifest.h"

#include <gtest/gtest.h>

#include <string>

using korvane::update::OfferedUpdate;
using korvane::update::read_manifest;

namespace {

// The outcome in one line: the offer, "no update" or "error".
std::string outcome(const std::string& text, const std::string& running = "0.1.1-alpha.106") {
  auto read = read_manifest(text, running);
  if (!read) return "error";
  if (!*read) return "no update";
  return "offer " + (*read)->version + " " + (*read)->url + " " + (*read)->signature;
}

std::string manifest(const std::string& version,
                     const std::string& entry = R"({"url":"https://h/i.exe","signature":"c2ln"})") {
  return R"({"version":)" + version +
         R"(,"notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":)" + entry + "}}";
}

TEST(UpdateManifest, AnOfferUnlessTheVersionIsTheRunningOneExactly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {manifest(R"("0.2.0")"), "offer 0.2.0 https://h/i.exe c2ln"},
      {manifest(R"("0.1.1-alpha.106")"), "no update"},
      // Any difference counts, a lower version and build metadata too; judging it is the flow's.
      {manifest(R"("0.1.1-alpha.106+build.7")"), "offer 0.1.1-alpha.106+build.7 https://h/i.exe c2ln"},
      {manifest(R"("0.1.0")"), "offer 0.1.0 https://h/i.exe c2ln"},
      {manifest(R"("v0.1.1-alpha.106")"), "offer v0.1.1-alpha.106 https://h/i.exe c2ln"},
      {manifest(R"("0.1.1-ALPHA.106")"), "offer 0.1.1-ALPHA.106 https://h/i.exe c2ln"},
      {manifest(R"("not a version")"), "offer not a version https://h/i.exe c2ln"},
      // The running version is current whatever the rest holds: no entry of this platform, or
      // one of the wrong form.
      {R"({"version":"0.1.1-alpha.106"})", "no update"},
      {R"({"version":"0.1.1-alpha.106","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "no update"},
      {manifest(R"("0.1.1-alpha.106")", R"({"url":"u"})"), "no update"},
      // Only the platform's entry and its two texts matter.
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"w","signature":"s"},)"
       R"("linux-x86_64":{"url":"u","signature":"s","extra":[1]}},"more":{}})",
       "offer 0.2.0 u s"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(UpdateManifest, AnythingElseIsAnError) {
  const std::string good = manifest(R"("0.2.0")");
  const std::string cases[] = {
      "",
      "[]",
      R"("0.2.0")",
      "\xEF\xBB\xBF" + good,
      good + " {}",
      good + "x",
      R"({"version":"0.2.0","version":"0.2.1","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","url":"v","signature":"s"}}})",
      manifest("2"),
      manifest("null"),
      R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0"})",
      R"({"version":"0.2.0","platforms":[]})",
      R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
      manifest(R"("0.2.0")", R"({"url":"u"})"),
      manifest(R"("0.2.0")", R"({"signature":"s"})"),
      manifest(R"("0.2.0")", R"({"url":1,"signature":"s"})"),
      manifest(R"("0.2.0")", R"({"url":"u","signature":null})"),
      manifest(R"("0.2.0")", R"("u")"),
      // The version itself must be a text; the strict reading holds for the running version too.
      R"({"version":null})",
      R"({"version":"0.1.1-alpha.106","version":"0.1.1-alpha.106"})",
      R"({"version":"0.1.1-alpha.106"} x)",
  };
  for (const auto& text : cases) EXPECT_EQ(outcome(text), "error") << testing::PrintToString(text);
}

}  // namespace

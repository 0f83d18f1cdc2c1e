// The test web service answers each configuration and switch as its README says, seen through
// libcurl with the test hooks' values and checked with the minisign tool.
#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "test_service.h"

namespace {

using korvane::testing::TestService;
using nlohmann::json;
namespace fs = std::filesystem;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string location;
  curl_off_t announced = -1;  // Content-Length, -1 without one
  bool capped = false;        // stopped at max_bytes
};

struct FetchOptions {
  long timeout_ms = 20000;
  size_t max_bytes = 64u << 20;
  std::vector<std::string> hosts = {};  // mapped to the service; default its own
};

struct Sink {
  std::string* body;
  size_t max;
  bool* capped;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    *sink->capped = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// A GET through the hooks' mapping and CA, with redirects not followed.
Fetched fetch(const TestService& service, const std::string& url, FetchOptions options = {}) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_slist* connect_to = nullptr;
  std::string mapping = service.connect_to(options.hosts);
  for (size_t start = 0; start <= mapping.size();) {
    const size_t comma = std::min(mapping.find(',', start), mapping.size());
    connect_to = curl_slist_append(connect_to, mapping.substr(start, comma - start).c_str());
    start = comma + 1;
  }
  Sink sink{&out.body, options.max_bytes, &out.capped};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_CAINFO, service.ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    out.location = location;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &out.announced);
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect_to);
  return out;
}

std::string base64_decode(const std::string& text) {
  static const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = table.find(c);
    if (at == std::string::npos) return "<not base64>";
    bits = (bits << 6) | static_cast<uint32_t>(at);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  const int code = ::pclose(pipe);
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The trusted comment when `signature` (a .minisig text) verifies `bytes` under `public_key`;
// nullopt when it does not.
std::optional<std::string> minisign_verify(const fs::path& dir, const fs::path& public_key,
                                           const std::string& bytes, const std::string& signature) {
  write_file(dir / "checked.bin", bytes);
  write_file(dir / "checked.bin.minisig", signature);
  int status = -1;
  const std::string comment =
      run("minisign -V -Q -p '" + public_key.string() + "' -m '" + (dir / "checked.bin").string() + "' -x '" +
              (dir / "checked.bin.minisig").string() + "' 2>/dev/null",
          &status);
  if (status != 0) return std::nullopt;
  return comment;
}

json manifest_of(const Fetched& fetched) {
  return json::parse(fetched.body, nullptr, false);
}

const char* const release_manifest = "https://korvane.test/download/desktop/latest.json";

class ServiceTest : public ::testing::Test {
 protected:
  TestService service{{.hosts = {"korvane.test"}}};

  void SetUp() override { ASSERT_TRUE(service.running()); }
  std::string installer_url(const std::string& prefix, const std::string& version) {
    return "https://korvane.test" + prefix + "KORVANE_" + version + "_x64-setup.exe";
  }
  void offer_release(json offer) { service.set_channel("release", std::move(offer)); }
};

struct ChannelCase {
  const char* channel;
  const char* prefix;
  const char* version;
};

TEST_F(ServiceTest, EachChannelPublishesAManifestAndASignedInstallerUnderItsPrefix) {
  const ChannelCase cases[] = {
      {"release", "/download/desktop/", "0.2.0"},
      {"beta", "/download/desktop/beta/", "0.2.0-beta.4"},
      {"alpha", "/download/desktop/alpha/", "0.2.0-alpha.106"},
  };
  for (const auto& c : cases) service.set_channel(c.channel, {{"version", c.version}, {"notes", "n"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const auto fetched = fetch(service, std::string("https://korvane.test") + c.prefix + "latest.json");
    ASSERT_EQ(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, 200);
    const json m = manifest_of(fetched);
    ASSERT_TRUE(m.is_object()) << fetched.body;
    EXPECT_EQ(m["version"], c.version);
    EXPECT_EQ(m["notes"], "n");
    EXPECT_TRUE(m["pub_date"].is_string());
    ASSERT_EQ(m["platforms"].size(), 1u);
    const json& platform = m["platforms"]["linux-x86_64"];
    const std::string url = installer_url(c.prefix, c.version);
    EXPECT_EQ(platform["url"], url);

    const std::string signature = base64_decode(platform["signature"].get<std::string>());
    EXPECT_TRUE(signature.starts_with("untrusted comment: ")) << signature;
    const auto installer = fetch(service, url);
    ASSERT_EQ(installer.code, CURLE_OK);
    EXPECT_EQ(installer.status, 200);
    EXPECT_TRUE(installer.body.starts_with("#!/bin/sh\n"));
    const auto comment =
        minisign_verify(service.dir() / "check", service.public_key(), installer.body, signature);
    ASSERT_TRUE(comment.has_value()) << signature;
    EXPECT_NE(comment->find(std::string("\tfile:KORVANE_") + c.version + "_x64-setup.exe\t"),
              std::string::npos)
        << *comment;
  }
}

TEST_F(ServiceTest, AChannelWithoutAnOfferAnswers404AndAChangeShowsAtTheNextRequest) {
  EXPECT_EQ(fetch(service, release_manifest).status, 404);
  offer_release({{"version", "1.0.0"}});
  EXPECT_EQ(fetch(service, release_manifest).status, 200);
  // An installer of another version than the one offered is not there.
  EXPECT_EQ(fetch(service, installer_url("/download/desktop/", "0.9.0")).status, 404);
  service.set_channel("release", nullptr);
  EXPECT_EQ(fetch(service, release_manifest).status, 404);
  EXPECT_EQ(fetch(service, installer_url("/download/desktop/", "1.0.0")).status, 404);
}

TEST_F(ServiceTest, TheLogHasEveryRequestWithItsMethodPathHostAndHandshakeName) {
  fetch(service, "https://korvane.test/portal/messages?tab=2");
  fetch(service, release_manifest);
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/portal/messages?tab=2");
  EXPECT_EQ(log[0].host, "korvane.test");
  EXPECT_EQ(log[0].sni, "korvane.test");
  EXPECT_EQ(log[1].path, "/download/desktop/latest.json");
  EXPECT_EQ(service.request_count("/download/desktop/latest.json"), 1u);
}

TEST_F(ServiceTest, TheUrlSwitchesNameTheInstallerThroughABadUrl) {
  const std::string file = "/download/desktop/KORVANE_0.3.0_x64-setup.exe";
  const std::pair<json, std::string> cases[] = {
      {{{"switch", "url-other-host"}}, "https://elsewhere.test" + file},
      {{{"switch", "url-other-host"}, {"other_host", "cdn.test"}}, "https://cdn.test" + file},
      {{{"switch", "url-port"}}, "https://korvane.test:8443" + file},
      {{{"switch", "url-port"}, {"port", 443}}, "https://korvane.test:443" + file},
      {{{"switch", "url-http"}}, "http://korvane.test" + file},
      {{{"switch", "url-credentials"}}, "https://user:secret@korvane.test" + file},
      {{{"switch", "url-query"}}, "https://korvane.test" + file + "?from=manifest"},
      {{{"switch", "url-fragment"}}, "https://korvane.test" + file + "#part"},
      {{{"url", "https://korvane.test/download/desktop/-setup.exe"}},
       "https://korvane.test/download/desktop/-setup.exe"},
  };
  for (const auto& [settings, url] : cases) {
    SCOPED_TRACE(settings.dump());
    json offer = settings;
    offer["version"] = "0.3.0";
    offer_release(offer);
    const json m = manifest_of(fetch(service, release_manifest));
    EXPECT_EQ(m["platforms"]["linux-x86_64"]["url"], url);
  }
  // The installer itself stays at its good path.
  EXPECT_EQ(fetch(service, "https://korvane.test" + file).status, 200);
}

TEST_F(ServiceTest, ASignatureOfOtherBytesDoesNotVerifyTheInstaller) {
  offer_release({{"version", "0.3.0"}, {"switch", "signature-other-bytes"}});
  const json m = manifest_of(fetch(service, release_manifest));
  const std::string signature = base64_decode(m["platforms"]["linux-x86_64"]["signature"].get<std::string>());
  const auto installer = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  ASSERT_EQ(installer.status, 200);
  EXPECT_FALSE(minisign_verify(service.dir() / "check", service.public_key(), installer.body, signature));
  // A genuine signature of this key and of this file name: only the bytes differ.
  EXPECT_NE(signature.find("file:KORVANE_0.3.0_x64-setup.exe"), std::string::npos);
  offer_release({{"version", "0.3.0"}});
  const json good = manifest_of(fetch(service, release_manifest));
  EXPECT_NE(good["platforms"]["linux-x86_64"]["signature"], m["platforms"]["linux-x86_64"]["signature"]);
}

TEST_F(ServiceTest, ASignatureOfAnotherVersionVerifiesItsBytesButNamesTheOtherFile) {
  offer_release({{"version", "0.3.0"}, {"switch", "signature-other-version"}, {"other_version", "0.1.5"}});
  const json m = manifest_of(fetch(service, release_manifest));
  EXPECT_EQ(m["version"], "0.3.0");
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["url"], installer_url("/download/desktop/", "0.3.0"));
  const std::string signature = base64_decode(m["platforms"]["linux-x86_64"]["signature"].get<std::string>());
  const auto installer = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  ASSERT_EQ(installer.status, 200);
  const auto comment =
      minisign_verify(service.dir() / "check", service.public_key(), installer.body, signature);
  ASSERT_TRUE(comment.has_value());
  EXPECT_NE(comment->find("\tfile:KORVANE_0.1.5_x64-setup.exe\t"), std::string::npos) << *comment;
  EXPECT_NE(installer.body.find("'0.1.5'"), std::string::npos);
}

TEST_F(ServiceTest, RedirectsAnswer301ToAUrlThatServesTheGoodAnswer) {
  offer_release({{"version", "0.3.0"}, {"switch", "manifest-redirect"}});
  const auto moved = fetch(service, release_manifest);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.location, "https://korvane.test/download/desktop/moved/release/latest.json");
  const json m = manifest_of(fetch(service, moved.location));
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["url"], installer_url("/download/desktop/", "0.3.0"));

  offer_release({{"version", "0.3.0"}, {"switch", "download-redirect"}});
  const std::string signature =
      base64_decode(manifest_of(fetch(service, release_manifest))["platforms"]["linux-x86_64"]["signature"]
                        .get<std::string>());
  const auto redirected = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.location,
            "https://korvane.test/download/desktop/moved/release/KORVANE_0.3.0_x64-setup.exe");
  const auto target = fetch(service, redirected.location);
  ASSERT_EQ(target.status, 200);
  EXPECT_TRUE(minisign_verify(service.dir() / "check", service.public_key(), target.body, signature));
}

TEST_F(ServiceTest, BadManifestsAreNotJsonHugeOrAnError) {
  offer_release({{"version", "0.3.0"}, {"switch", "manifest-not-json"}});
  auto fetched = fetch(service, release_manifest);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_FALSE(fetched.body.empty());
  EXPECT_TRUE(manifest_of(fetched).is_discarded());

  offer_release({{"version", "0.3.0"}, {"switch", "manifest-huge"}});
  fetched = fetch(service, release_manifest);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_GT(fetched.body.size(), 32u << 20);
  const json m = manifest_of(fetched);
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["url"], installer_url("/download/desktop/", "0.3.0"));

  offer_release({{"version", "0.3.0"}, {"switch", "manifest-error"}});
  EXPECT_EQ(fetch(service, release_manifest).status, 500);
}

TEST_F(ServiceTest, SlowAnswersSendTheirHeadersAndThenNothing) {
  for (const char* which : {"manifest-slow", "download-slow"}) {
    SCOPED_TRACE(which);
    offer_release({{"version", "0.3.0"}, {"switch", which}});
    const std::string url = std::string(which) == "manifest-slow"
                                ? release_manifest
                                : installer_url("/download/desktop/", "0.3.0");
    const auto fetched = fetch(service, url, {.timeout_ms = 1500});
    EXPECT_EQ(fetched.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_GT(fetched.announced, 0);
    EXPECT_TRUE(fetched.body.empty());
  }
}

TEST_F(ServiceTest, ATricklingDownloadSendsTheInstallerOneByteAtATime) {
  offer_release({{"version", "0.3.0"}});
  const auto whole = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  ASSERT_EQ(whole.status, 200);
  offer_release({{"version", "0.3.0"}, {"switch", "download-trickle"}, {"interval_ms", 100}});
  const auto fetched = fetch(service, installer_url("/download/desktop/", "0.3.0"), {.timeout_ms = 1050});
  EXPECT_EQ(fetched.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(fetched.announced, static_cast<curl_off_t>(whole.body.size()));
  // About ten bytes in the second: the installer's first ones.
  EXPECT_GE(fetched.body.size(), 5u);
  EXPECT_LE(fetched.body.size(), 11u);
  EXPECT_TRUE(whole.body.starts_with(fetched.body));
}

TEST_F(ServiceTest, ATruncatedDownloadSendsTheWholeFileButAnnouncesMore) {
  offer_release({{"version", "0.3.0"}});
  const auto good = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  offer_release({{"version", "0.3.0"}, {"switch", "download-truncated"}});
  const auto fetched = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  EXPECT_EQ(fetched.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(fetched.body, good.body);
  EXPECT_EQ(fetched.announced, static_cast<curl_off_t>(good.body.size() + 4096));
}

TEST_F(ServiceTest, AnOversizedDownloadIsTheInstallerFollowedByFiller) {
  offer_release({{"version", "0.3.0"}});
  const auto good = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  const std::string url = installer_url("/download/desktop/", "0.3.0");

  offer_release({{"version", "0.3.0"}, {"switch", "download-oversized"}});
  auto fetched = fetch(service, url, {.max_bytes = 1u << 20});
  EXPECT_TRUE(fetched.capped);
  EXPECT_EQ(fetched.announced, curl_off_t{256} << 20);
  EXPECT_TRUE(fetched.body.starts_with(good.body));

  offer_release({{"version", "0.3.0"}, {"switch", "download-oversized"}, {"size", 3 << 20}});
  fetched = fetch(service, url);
  EXPECT_EQ(fetched.code, CURLE_OK);
  EXPECT_EQ(fetched.body.size(), 3u << 20);
  EXPECT_TRUE(fetched.body.starts_with(good.body));

  offer_release({{"version", "0.3.0"}, {"switch", "download-oversized"}, {"chunked", true}});
  fetched = fetch(service, url, {.max_bytes = 1u << 20});
  EXPECT_TRUE(fetched.capped);
  EXPECT_EQ(fetched.announced, -1);

  offer_release({{"version", "0.3.0"}, {"switch", "download-error"}});
  EXPECT_EQ(fetch(service, url).status, 500);
}

TEST_F(ServiceTest, TheTestInstallerRecordsItsArgumentsAndEnvironment) {
  service.set_channel("beta", {{"version", "0.3.0-beta.1"}});
  service.set_channel("alpha", {{"version", "0.3.0-alpha.2"}, {"installer_exit", 3}});
  struct Case {
    const char* channel;
    std::string url;
    int exit_code;
  } cases[] = {
      {"beta", installer_url("/download/desktop/beta/", "0.3.0-beta.1"), 0},
      {"alpha", installer_url("/download/desktop/alpha/", "0.3.0-alpha.2"), 3},
  };
  for (const auto& c : cases) {
    const auto installer = fetch(service, c.url);
    ASSERT_EQ(installer.status, 200);
    const fs::path file = service.dir() / "downloaded" / c.channel / "setup.exe";
    write_file(file, installer.body);
    fs::permissions(file, fs::perms::owner_all);
    int status = -1;
    run("cd '" + file.parent_path().string() + "' && KORVANE_SEEN=yes '" + file.string() +
            "' /S 'two words' ''",
        &status);
    EXPECT_EQ(status, c.exit_code);
  }
  const auto runs = service.installer_runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_LE(r.started_ns, r.ended_ns);
  EXPECT_EQ(runs[0].version, "0.3.0-beta.1");
  EXPECT_EQ(runs[0].channel, "beta");
  EXPECT_EQ(runs[1].version, "0.3.0-alpha.2");
  EXPECT_EQ(runs[1].channel, "alpha");
  for (const auto& r : runs) {
    EXPECT_EQ(r.args, (std::vector<std::string>{"/S", "two words", ""}));
    EXPECT_EQ(r.env.at("KORVANE_SEEN"), "yes");
    EXPECT_EQ(fs::path(r.self).filename(), "setup.exe");
    EXPECT_EQ(fs::path(r.cwd).filename(), r.channel);
  }
}

TEST_F(ServiceTest, AnInstallerThatTakesItsTimeShowsAsWorkingUntilItEnds) {
  offer_release({{"version", "0.3.0"}, {"installer_seconds", 1}});
  const auto installer = fetch(service, installer_url("/download/desktop/", "0.3.0"));
  ASSERT_EQ(installer.status, 200);
  const fs::path file = service.dir() / "downloaded" / "slow-setup.exe";
  write_file(file, installer.body);
  fs::permissions(file, fs::perms::owner_all);
  const auto began = std::chrono::system_clock::now();
  std::thread running([&] { run("'" + file.string() + "' --passive"); });
  for (int i = 0; i < 250 && service.installers_working() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(service.installers_working(), 1u);
  EXPECT_TRUE(service.installer_runs().empty()) << "complete before it ended";
  running.join();
  const auto ran_for = std::chrono::system_clock::now() - began;
  EXPECT_EQ(service.installers_working(), 0u);
  const auto runs = service.installer_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0].ended_ns - runs[0].started_ns, 1'000'000'000);
  EXPECT_GE(ran_for, std::chrono::seconds(1));
}

TEST_F(ServiceTest, PortalPagesHaveATitleOrTheConfiguredContent) {
  auto fetched = fetch(service, "https://korvane.test/portal/messages");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.body.find("<title>Korvane portal /portal/messages</title>"), std::string::npos);
  service.configure({{"portal", {{"/portal/ship", {{"title", "Ship page"}, {"body", "<p id=x>hi</p>"}}}}}});
  fetched = fetch(service, "https://korvane.test/portal/ship");
  EXPECT_NE(fetched.body.find("<title>Ship page</title>"), std::string::npos);
  EXPECT_NE(fetched.body.find("<p id=x>hi</p>"), std::string::npos);
  EXPECT_EQ(fetch(service, "https://korvane.test/elsewhere").status, 404);
}

TEST(ServiceCertificates, OnlyTheNamesOfTheTestCaVerify) {
  TestService service({.hosts = {"korvane.test", "second.test"}});
  ASSERT_TRUE(service.running());
  EXPECT_EQ(fetch(service, "https://second.test/portal/x").status, 200);
  EXPECT_EQ(fetch(service, "https://korvane.test/portal/x").status, 200);
  // A name without a certificate gets the service host's, which is not good for it.
  EXPECT_EQ(fetch(service, "https://third.test/portal/x", {.hosts = {"third.test"}}).code,
            CURLE_PEER_FAILED_VERIFICATION);
  service.configure({{"certificate", "untrusted"}});
  EXPECT_EQ(fetch(service, "https://korvane.test/portal/x").code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(service, "https://second.test/portal/x").code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(ServiceKeys, AGivenKeySignsAndTheHookValuesNameTheService) {
  const fs::path dir = fs::temp_directory_path() / ("korvane-key-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = -1;
  run("minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.sec").string() +
          "' >/dev/null 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  {
    TestService service({.secret_key = dir / "k.sec", .hosts = {"korvane.test"}});
    ASSERT_TRUE(service.running());
    EXPECT_TRUE(service.public_key().empty());
    EXPECT_EQ(service.connect_to(), "korvane.test:443:127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(service.connect_to({"a.test", "b.test"}),
              "a.test:443:127.0.0.1:" + std::to_string(service.port()) +
                  ",b.test:443:127.0.0.1:" + std::to_string(service.port()));
    service.set_hook_environment();
    EXPECT_EQ(std::string(std::getenv("KORVANE_TEST_CA_FILE")), service.ca_file().string());
    service.set_channel("release", {{"version", "0.4.0"}});
    const json m = manifest_of(fetch(service, release_manifest));
    const std::string signature =
        base64_decode(m["platforms"]["linux-x86_64"]["signature"].get<std::string>());
    const auto installer = fetch(service, m["platforms"]["linux-x86_64"]["url"].get<std::string>());
    EXPECT_TRUE(minisign_verify(dir, dir / "k.pub", installer.body, signature));
  }
  fs::remove_all(dir);
}

}  // namespace

#include "update/https_client.h"

#include <gtest/gtest.h>

#if KORVANE_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "temp_folder.h"
#include "tls_test_service.h"

using korvane::test::read_text;
using korvane::test::TempFolder;
using korvane::test::TlsTestService;
using korvane::update::describe;
using korvane::update::https_download;
using korvane::update::https_get;
using korvane::update::HttpsErrorKind;
using korvane::update::HttpsLimits;
using namespace std::chrono_literals;

namespace {

// Short waits, so that the slow cases take a second or two.
HttpsLimits small_limits(size_t max_bytes = 1000) {
  return {
      .max_bytes = max_bytes, .connect_timeout = 5s, .total_timeout = 800ms, .stall_timeout = std::nullopt};
}
HttpsLimits stream_limits(size_t max_bytes = 100000) {
  return {
      .max_bytes = max_bytes, .connect_timeout = 5s, .total_timeout = std::nullopt, .stall_timeout = 500ms};
}

// The outcome in one line: the body, or the error's kind and status.
std::string outcome(const std::expected<std::string, korvane::update::HttpsError>& r) {
  if (r) return "body " + *r;
  return describe({r.error().kind, r.error().status, ""});
}
std::string failure(HttpsErrorKind kind, long status = 0) {
  return describe({kind, status, ""});
}

class HttpsClientTest : public testing::Test {
 protected:
  TempFolder temp;
  TlsTestService service{temp.path()};
};

TEST_F(HttpsClientTest, OnlyA200AnswerWithinTheBoundIsABody) {
  service.serve("manifest.json", R"({"version":"0.2.0"})");
  struct Case {
    std::string url;
    std::string expected;
    size_t max_bytes = 1000;
  };
  const Case cases[] = {
      {TlsTestService::url("/files/manifest.json"), R"(body {"version":"0.2.0"})"},
      {TlsTestService::url("/redirect"), failure(HttpsErrorKind::redirect, 302)},
      {TlsTestService::url("/status/301"), failure(HttpsErrorKind::redirect, 301)},
      {TlsTestService::url("/status/404"), failure(HttpsErrorKind::status, 404)},
      {TlsTestService::url("/status/201"), failure(HttpsErrorKind::status, 201)},
      {TlsTestService::url("/status/500"), failure(HttpsErrorKind::status, 500)},
      {TlsTestService::url("/bytes/1000"), "body " + std::string(1000, 'x')},
      {TlsTestService::url("/bytes/1001"), failure(HttpsErrorKind::too_large, 200)},
      {TlsTestService::url("/unannounced/1000"), "body " + std::string(1000, 'x')},
      {TlsTestService::url("/unannounced/5000"), failure(HttpsErrorKind::too_large, 200)},
      {TlsTestService::url("/truncated/10"), failure(HttpsErrorKind::truncated, 200), 5000},
      {TlsTestService::url("/stall/10"), failure(HttpsErrorKind::timeout, 200), 5000},
      {"http://updates.korvane.test/files/manifest.json", failure(HttpsErrorKind::not_https)},
      {"ftp://updates.korvane.test/files/manifest.json", failure(HttpsErrorKind::not_https)},
      {"HTTPS://updates.korvane.test/files/manifest.json", R"(body {"version":"0.2.0"})"},
      // Mapped to the same server, whose certificate is for updates.korvane.test alone.
      {"https://elsewhere.korvane.test/files/manifest.json", failure(HttpsErrorKind::certificate)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(https_get(c.url, small_limits(c.max_bytes))), c.expected) << c.url;
  // The manifest was asked by its two good cases alone: neither the redirect's target nor anything
  // over plain http or from the wrong host.
  const std::string asked = read_text(temp.path() / "requests.log");
  size_t times = 0;
  for (size_t at = asked.find("/files/manifest.json\n"); at != std::string::npos;
       at = asked.find("/files/manifest.json\n", at + 1))
    ++times;
  EXPECT_EQ(times, 2u) << asked;
}

TEST_F(HttpsClientTest, TheTestRootIsTrustedOnlyThroughTheHook) {
  service.serve("manifest.json", "{}");
  ::unsetenv("KORVANE_TEST_CA_FILE");
  EXPECT_EQ(outcome(https_get(TlsTestService::url("/files/manifest.json"), small_limits())),
            failure(HttpsErrorKind::certificate));
  ::setenv("KORVANE_TEST_CA_FILE", (temp.path() / "nowhere.pem").c_str(), 1);
  EXPECT_EQ(outcome(https_get(TlsTestService::url("/files/manifest.json"), small_limits())),
            failure(HttpsErrorKind::certificate));
  ::setenv("KORVANE_TEST_CA_FILE", (temp.path() / "root.pem").c_str(), 1);
  EXPECT_EQ(outcome(https_get(TlsTestService::url("/files/manifest.json"), small_limits())), "body {}");
  // Without the mapping the name is not resolved to the loopback server at all.
  ::unsetenv("KORVANE_TEST_CONNECT_TO");
  EXPECT_EQ(outcome(https_get(TlsTestService::url("/files/manifest.json"), small_limits())),
            failure(HttpsErrorKind::connection));
}

class DownloadFile {
 public:
  explicit DownloadFile(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {}
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::string content() const { return read_text(path_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

TEST_F(HttpsClientTest, ADownloadStreamsTheBodyIntoTheFile) {
  std::string bytes;
  for (int i = 0; i < 40000; ++i) bytes += static_cast<char>(i * 7);
  service.serve("setup.exe", bytes);
  DownloadFile file(temp.path() / "out");
  auto written = https_download(TlsTestService::url("/files/setup.exe"), file.fd(), stream_limits());
  ASSERT_TRUE(written) << describe(written.error());
  EXPECT_EQ(*written, bytes.size());
  EXPECT_EQ(file.content(), bytes);
}

TEST_F(HttpsClientTest, AFailedDownloadSaysWhy) {
  struct Case {
    std::string path;
    std::string expected;
    bool nothing_stored;  // the file stays empty
    size_t max_bytes = 2000;
  };
  const Case cases[] = {
      {"/status/404", failure(HttpsErrorKind::status, 404), true},
      {"/redirect", failure(HttpsErrorKind::redirect, 302), true},
      {"/bytes/2001", failure(HttpsErrorKind::too_large, 200), true},
      {"/unannounced/5000", failure(HttpsErrorKind::too_large, 200), false},
      {"/truncated/500", failure(HttpsErrorKind::truncated, 200), false},
      // A body that stops coming is given up after the pause, though no bound on the whole
      // request is set.
      {"/stall/500", failure(HttpsErrorKind::timeout, 200), false, 5000},
  };
  int n = 0;
  for (const auto& c : cases) {
    DownloadFile file(temp.path() / ("out" + std::to_string(n++)));
    auto written = https_download(TlsTestService::url(c.path), file.fd(), stream_limits(c.max_bytes));
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(describe({written.error().kind, written.error().status, ""}), c.expected) << c.path;
    if (c.nothing_stored) {
      EXPECT_EQ(file.content(), "") << c.path;
    }
    EXPECT_LE(file.content().size(), c.max_bytes) << c.path;
  }
}

TEST_F(HttpsClientTest, ASlowDownloadThatKeepsComingIsNotCutOff) {
  // 15 bytes over 1.5 s, pauses of 0.1 s: longer than the allowed pause altogether, never at once.
  DownloadFile file(temp.path() / "out");
  auto written = https_download(TlsTestService::url("/drip/15"), file.fd(), stream_limits());
  ASSERT_TRUE(written) << describe(written.error());
  EXPECT_EQ(file.content(), std::string(15, 'x'));
}

TEST_F(HttpsClientTest, ADownloadThatKeepsTricklingIsCutOffByTheBoundOnTheWhole) {
  // A byte every 0.1 s: never a pause of 0.5 s, so only the bound on the whole request ends it.
  DownloadFile file(temp.path() / "out");
  HttpsLimits limits = stream_limits();
  limits.total_timeout = 800ms;
  auto written = https_download(TlsTestService::url("/trickle/100"), file.fd(), limits);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, HttpsErrorKind::timeout) << describe(written.error());
  EXPECT_GT(file.content().size(), 0u) << "bytes came before the bound";
}

// A request that the server would hold for a minute, stopped from another thread: it ends as
// cancelled, long before the server or any of its own 30 s waits would end it.
TEST_F(HttpsClientTest, AStopEndsARequestAtOnce) {
  struct Case {
    const char* what;
    std::string path;
    bool download;
  };
  const Case cases[] = {
      {"a manifest whose body never comes", "/stall/10", false},
      {"an installer that trickles a byte every 20 s", "/trickle/20000", true},
      {"an installer whose body stops", "/stall/10", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    DownloadFile file(temp.path() / ("cancelled" + std::to_string(n++)));
    // The program's own waits: 30 s for a manifest, 30 s without a byte for an installer.
    const HttpsLimits limits =
        c.download ? korvane::update::installer_limits() : korvane::update::manifest_limits();
    std::stop_source stop;
    auto request = std::async(std::launch::async, [&] {
      if (c.download) {
        auto written = https_download(TlsTestService::url(c.path), file.fd(), limits, stop.get_token());
        return written ? HttpsErrorKind::other : written.error().kind;
      }
      auto body = https_get(TlsTestService::url(c.path), limits, stop.get_token());
      return body ? HttpsErrorKind::other : body.error().kind;
    });
    EXPECT_EQ(request.wait_for(500ms), std::future_status::timeout) << c.what << ": ended before the stop";
    // The stop wakes the transfer's wait at once; without that it would end at the wait's next
    // turn, up to a second later.
    stop.request_stop();
    ASSERT_EQ(request.wait_for(400ms), std::future_status::ready) << c.what << ": the stop did not end it";
    EXPECT_EQ(request.get(), HttpsErrorKind::cancelled) << c.what;
  }
  // A stop requested before the request asks nothing.
  const size_t asked = service.requests().size();
  std::stop_source early;
  early.request_stop();
  auto refused = https_get(TlsTestService::url("/files/none"), small_limits(), early.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsErrorKind::cancelled);
  EXPECT_EQ(service.requests().size(), asked);
}

TEST(HttpsLimits, TheRequestValuesOfTheFacility) {
  const auto manifest = korvane::update::manifest_limits();
  EXPECT_EQ(manifest.max_bytes, 64u * 1024);
  EXPECT_EQ(manifest.total_timeout, std::optional(std::chrono::milliseconds(30s)));
  const auto installer = korvane::update::installer_limits();
  EXPECT_EQ(installer.max_bytes, 512u * 1024 * 1024);
  EXPECT_EQ(installer.connect_timeout, 30s);
  EXPECT_EQ(installer.stall_timeout, std::optional(std::chrono::milliseconds(30s)));
  EXPECT_EQ(installer.total_timeout, std::optional(std::chrono::milliseconds(30min)));
}

}  // namespace
#endif

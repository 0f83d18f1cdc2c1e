/*
 * Takes an update from manifest check through download to signature check and launch, with a TLS
 * test service as the server and a recording process double in place of real launches. The fixture
 * signs one installer with a fresh minisign pair and serves it; the tests build an offer from its
 * URL and signature and pass the downloaded path back to the facility. A launch test has to
 * download first, because a file outside the update folder is refused. Failures are judged by a
 * fragment of the error text and by what is left on disk or in the launch record.
 */
#include "update/https_update_facility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if KORVANE_TEST_HOOKS
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "minisign_tools.h"
#include "test_app.h"
#include "tls_test_service.h"

using korvane::test::base64_of;
using korvane::test::make_minisign_pair;
using korvane::test::minisign_sign;
using korvane::test::MinisignPair;
using korvane::test::read_text;
using korvane::test::TestApp;
using korvane::test::TlsTestService;
using korvane::test::write_text;
using korvane::update::DownloadedInstaller;
using korvane::update::FacilityLimits;
using korvane::update::HttpsUpdateFacility;
using korvane::update::OfferedUpdate;
using testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The same name is the last part of the URL, the file name on disk and the name that the
// signature's trusted comment has to carry, so these must change together.
constexpr const char* kInstaller = "KORVANE_0.2.0_x64-setup.exe";

// The arguments are pasted in without JSON escaping, so they must hold no quotes or backslashes.
// The sole platform entry is linux-x86_64; the checks that expect an offer depend on the facility
// finding that entry.
std::string manifest_for(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version":")" + version +
         R"(","notes":"Fixes.","pub_date":"2026-12-01T00:00:00Z",)"
         R"("platforms":{"linux-x86_64":{"url":")" +
         url + R"(","signature":")" + signature + R"("}}})";
}

// With the error_code overload a missing folder gives an empty set instead of an exception, so a
// download that failed before the folder was made also counts as having left nothing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The slow and large cases with short waits and small bounds; everything else as shipped.
FacilityLimits quick_limits() {
  FacilityLimits limits;
  limits.manifest.total_timeout = 800ms;
  // The manifest is bounded in total time, the installer by the time without progress: a stalled
  // manifest ends after 800 ms, a stalled installer after 500 ms.
  limits.installer.stall_timeout = 500ms;
  // The failing downloads ask for 100001 bytes, one over this bound. The fixture's own installer
  // has 150000 bytes, so a facility with these limits cannot fetch it.
  limits.installer.max_bytes = 100000;
  return limits;
}

class HttpsUpdateFacilityTest : public testing::Test {
 protected:
  void SetUp() override {
    keys = make_minisign_pair(t.temp.path(), "update");
    // The facility reads the key from this context by way of t.app, so signatures made with
    // keys.secret_file verify. Tests that want a refusal replace this key or sign with another
    // pair.
    t.context.updater.pubkey = keys.public_base64();
    fs::create_directories(t.temp.path() / "release");
    // At 150000 bytes the installer is larger than the 64 KiB a manifest may have, so its download
    // shows that the two bounds are separate.
    installer_bytes = std::string(150000, 'p');
    // Under its published name, so that minisign writes that name into the trusted comment.
    const fs::path original = t.temp.path() / "release" / kInstaller;
    write_text(original, installer_bytes);
    // An offer carries the base64 of the whole minisign output, the same form a manifest's
    // signature field has.
    signature = base64_of(minisign_sign(keys.secret_file, original));
    service.serve(kInstaller, installer_bytes);
  }

  fs::path updates() const { return t.temp.path() / "korvane" / "updates"; }
  // The signature stays that of the fixture's installer whatever the path, so an offer for another
  // path serves to test downloads but would not pass verification of other bytes.
  OfferedUpdate offer(const std::string& path = std::string("/files/") + kInstaller) const {
    return {"0.2.0", TlsTestService::url(path), signature};
  }
  // A space follows each part, the last one too: one launch of a path with --passive reads "<path>
  // --passive ". Several launches run together into one string.
  std::string launched() const {
    std::string all;
    for (const auto& launch : t.processes.launches())
      for (const auto& part : launch) all += part + " ";
    return all;
  }

  TestApp t;
  // Built from t.temp, so t has to be declared before it; members are also destroyed in reverse
  // order, which ends the service before the folder goes.
  TlsTestService service{t.temp.path() / "service"};
  MinisignPair keys;
  std::string installer_bytes;
  std::string signature;
};

TEST_F(HttpsUpdateFacilityTest, TheManifestOffersAnUpdateOrNone) {
  HttpsUpdateFacility facility;
  const std::string url = TlsTestService::url(std::string("/files/") + kInstaller);
  service.serve("latest.json", manifest_for("0.2.0", url, signature));
  service.serve("current.json", manifest_for(t.context.version, url, signature));
  // A build suffix alone makes the version count as another one, so the running version with
  // "+linux" added is offered, while the bare running version is not.
  service.serve("build.json", manifest_for(t.context.version + "+linux", url, signature));

  auto offered = facility.check(t.app, TlsTestService::url("/files/latest.json"), t.context.version, {});
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(*offered, std::optional(OfferedUpdate{"0.2.0", url, signature}));
  auto current = facility.check(t.app, TlsTestService::url("/files/current.json"), t.context.version, {});
  ASSERT_TRUE(current) << current.error();
  // The result has two layers: the outer one says that the check worked, the empty optional inside
  // says that there is nothing to offer. An error would already have stopped at the line before.
  EXPECT_EQ(*current, std::nullopt);
  auto build = facility.check(t.app, TlsTestService::url("/files/build.json"), t.context.version, {});
  ASSERT_TRUE(build) << build.error();
  ASSERT_TRUE(build->has_value());
  EXPECT_EQ((*build)->version, t.context.version + "+linux");
}

TEST_F(HttpsUpdateFacilityTest, AManifestThatCannotBeHadIsAnError) {
  HttpsUpdateFacility facility;
  HttpsUpdateFacility quick(quick_limits());
  // This manifest is well formed, so the cases that ask for it under another host or over http can
  // fail only because of the connection.
  service.serve("latest.json", manifest_for("0.2.0", "u", "s"));
  service.serve("broken.json", R"({"version":"0.2.0"} x)");
  // The signature alone has 70000 characters, which puts the manifest over 64 KiB = 65536 bytes.
  service.serve("large.json", manifest_for("0.2.0", "u", std::string(70000, 's')));
  struct Case {
    std::string url;
    std::string error_part;
    // Just the stalling case uses the short waits; with the shipped limits it would hold the test
    // up for 30 seconds.
    HttpsUpdateFacility* facility;
  };
  // The first entry expects status 302 itself as the error, so a redirect must be reported and not
  // followed.
  std::vector<Case> cases = {
      {TlsTestService::url("/redirect"), "redirect (status 302)", &facility},
      {TlsTestService::url("/status/404"), "status (status 404)", &facility},
      {TlsTestService::url("/files/large.json"), "too large", &facility},  // over 64 KiB
      {TlsTestService::url("/files/broken.json"), "no JSON", &facility},
      {"https://elsewhere.korvane.test/files/latest.json", "certificate", &facility},
      {"http://updates.korvane.test/files/latest.json", "not https", &facility},
      {TlsTestService::url("/stall/10"), "timeout", &quick},
  };
  for (const auto& c : cases) {
    auto checked = c.facility->check(t.app, c.url, t.context.version, {});
    ASSERT_FALSE(checked) << c.url;
    EXPECT_THAT(checked.error(), HasSubstr(c.error_part)) << c.url;
  }
}

TEST_F(HttpsUpdateFacilityTest, TheInstallerIsDownloadedIntoThePrivateFolder) {
  korvane::test::write_file(t.temp.path() / "korvane" / "keep.json", "{}");
  HttpsUpdateFacility facility;
  auto first = facility.download(t.app, offer(), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, updates() / kInstaller);
  EXPECT_EQ(read_text(first->path), installer_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(updates().c_str(), &st), 0);
  // The folder is open to its owner alone, and the file below has no execute bit yet: 0600 becomes
  // 0700 in verify_and_launch, after the signature check.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new download replaces the old one; nothing else in the data folder is touched.
  service.serve("KORVANE_0.2.1_x64-setup.exe", "newer");
  // The offer still carries the signature of the first installer, yet "newer" is downloaded:
  // download does not judge the signature, that is left to verify and verify_and_launch.
  auto second = facility.download(t.app, offer("/files/KORVANE_0.2.1_x64-setup.exe"), {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(names_in(updates()), std::set<std::string>{"KORVANE_0.2.1_x64-setup.exe"});
  EXPECT_EQ(read_text(t.temp.path() / "korvane" / "keep.json"), "{}");
}

TEST_F(HttpsUpdateFacilityTest, AFailedDownloadLeavesNoInstaller) {
  HttpsUpdateFacility quick(quick_limits());
  struct Case {
    std::string path;
    std::string error_part;
  };
  const Case cases[] = {
      {"/status/404", "status (status 404)"}, {"/redirect", "redirect (status 302)"},
      {"/bytes/100001", "too large"},         {"/unannounced/100001", "too large"},
      {"/truncated/5000", "truncated"},       {"/stall/5000", "timeout"},
  };
  for (const auto& c : cases) {
    auto downloaded = quick.download(t.app, offer(c.path), {});
    ASSERT_FALSE(downloaded) << c.path;
    EXPECT_THAT(downloaded.error(), HasSubstr(c.error_part)) << c.path;
    // Looked at after each case, so that a leftover is reported with the path that caused it and
    // not hidden by the cleanup of the next download.
    EXPECT_EQ(names_in(updates()), std::set<std::string>{}) << c.path;
  }
  // The signature is empty here, but the expected error is about the scheme, so the URL has to be
  // refused without regard to the signature.
  auto plain = quick.download(
      t.app, {"0.2.0", std::string("http://updates.korvane.test/files/") + kInstaller, ""}, {});
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), HasSubstr("not https"));
}

TEST_F(HttpsUpdateFacilityTest, AVerifiedInstallerIsStartedPassively) {
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, offer(), {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  auto started = facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
  ASSERT_TRUE(started) << started.error();
  // Exactly one launch, with the downloaded path as the program and --passive as its single
  // argument; a second launch or a further argument would lengthen the string.
  EXPECT_EQ(launched(), downloaded->path.string() + " --passive ");
  struct stat st {};
  ASSERT_EQ(::stat(downloaded->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HttpsUpdateFacilityTest, TheInstallerIsWaitedForAndOnlyItsExitWithZeroIsASuccess) {
  using Wait = korvane::platform::Result<std::optional<int>>;
  struct Case {
    const char* what;
    // Three outcomes: a number is the exit status, an empty optional means that the wait ran out,
    // and a failed result means that no status could be had.
    Wait ended;
    const char* error_part;  // nullptr: success
  };
  // A death by signal is given as 128 plus the signal number, so signal 9 appears as 128 + 9 = 137
  // in the error text.
  const Case cases[] = {
      {"exit 0", std::optional<int>(0), nullptr},
      {"exit 3", std::optional<int>(3), "exit status 3"},
      {"ended by a signal", std::optional<int>(128 + 9), "exit status 137"},
      {"still running at the deadline", std::optional<int>(), "did not end in time"},
      {"no status", korvane::platform::fail("no status"), "waiting for the installer"},
  };
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, offer(), {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  for (const auto& c : cases) {
    // Without this the counts at the end of the loop would add up over the cases and exceed 1 from
    // the second case on.
    t.processes.clear_calls();
    // The callback holds c by reference and is replaced in each pass before the launch, so it
    // answers with the current case.
    t.processes.set_detached_wait([&](std::chrono::milliseconds, std::stop_token) { return c.ended; });
    // The same file is launched five times. After the first pass it is already executable, and it
    // must still verify.
    auto installed = facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
    EXPECT_EQ(installed.has_value(), c.error_part == nullptr) << c.what;
    // Both conditions are needed: error() requires a failed result, and HasSubstr must not be
    // given the null pointer of the success case.
    if (!installed && c.error_part) {
      EXPECT_THAT(installed.error(), HasSubstr(c.error_part)) << c.what;
    }
    // Started, then waited for once, for up to 15 minutes.
    EXPECT_EQ(t.processes.count("launch_detached"), 1u) << c.what;
    // 15 minutes * 60 * 1000 = 900000 ms.
    EXPECT_EQ(t.processes.count("wait_detached", "900000"), 1u) << c.what;
  }
}

TEST_F(HttpsUpdateFacilityTest, QuittingEndsTheWaitForTheInstallerAtOnce) {
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, offer(), {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  // An installer that runs on until the wait is stopped (or, should the stop not come, 10 s).
  t.processes.set_detached_wait([](std::chrono::milliseconds, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock held(mutex);
    // The predicate stays false, so the wait ends on a stop request or after 10 s, and a spurious
    // wakeup does not end it.
    stopped.wait_for(held, stop, 10s, [] { return false; });
    // This is the same empty value that a passed deadline gives, so the facility has to look at
    // the quit request itself to report quitting instead of "did not end in time".
    return korvane::platform::Result<std::optional<int>>(std::nullopt);
  });
  // The call blocks until the wait for the installer ends, so it runs on a thread of its own while
  // the test requests the stop.
  auto installing = std::async(std::launch::async, [&] {
    return facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
  });
  // A timeout is the wanted result here: after 300 ms the call must still be waiting.
  EXPECT_EQ(installing.wait_for(300ms), std::future_status::timeout) << "not waited for";
  // verify_and_launch takes no stop token; the request reaches it through the application's own
  // quit source.
  t.app.quit.request_stop();
  // The 5 s are shorter than the 10 s the simulated installer would run, so being ready in time
  // can only come from the stop.
  ASSERT_EQ(installing.wait_for(5s), std::future_status::ready) << "quitting did not end the wait";
  auto installed = installing.get();
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("quits"));
}

TEST_F(HttpsUpdateFacilityTest, AStoppedDownloadLeavesNoInstaller) {
  HttpsUpdateFacility facility;  // the shipped waits: 30 s without a byte
  std::stop_source stop;
  // The lambda uses facility and stop by reference. Both are declared before the future, whose
  // destructor waits for the task, so they outlive it even if an assertion leaves the test early.
  auto downloading = std::async(std::launch::async, [&] {
    return facility.download(t.app, offer("/trickle/20000"), stop.get_token());
  });
  EXPECT_EQ(downloading.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  // 5 s lie well under the shipped 30 s without a byte, so the stall limit cannot be what ended
  // the download.
  ASSERT_EQ(downloading.wait_for(5s), std::future_status::ready) << "the stop did not end the download";
  auto downloaded = downloading.get();
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error(), HasSubstr("cancelled"));
  EXPECT_EQ(names_in(updates()), std::set<std::string>{});
}

TEST_F(HttpsUpdateFacilityTest, TheCheckAloneStartsNothing) {
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, offer(), {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  auto good = facility.verify(t.app, *downloaded, offer(), kInstaller);
  EXPECT_TRUE(good) << good.error();
  // Bytes, signature and key are the good ones; the expected name alone differs from the one in
  // the trusted comment. An older or newer installer with a valid signature is thus refused under
  // a wrong name.
  auto other_name = facility.verify(t.app, *downloaded, offer(), "KORVANE_0.2.1_x64-setup.exe");
  ASSERT_FALSE(other_name);
  EXPECT_THAT(other_name.error(), HasSubstr("names another file"));
  // One byte more than was signed, 150001 instead of 150000, is enough to fail the signature.
  write_text(downloaded->path, installer_bytes + "x");
  auto changed = facility.verify(t.app, *downloaded, offer(), kInstaller);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error(), HasSubstr("does not match"));
  EXPECT_EQ(t.processes.launches().size(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(downloaded->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the check makes nothing executable";
}

TEST(FacilityLimits, TheTestHookBoundsEveryWait) {
  ::unsetenv("KORVANE_TEST_UPDATE_WAIT_MS");
  // The variable is cleared first, so a value set in the environment of the test run cannot pass
  // for a shipped limit.
  const auto shipped = korvane::update::facility_limits();
  EXPECT_EQ(shipped.installer_run, std::chrono::minutes(15));
  EXPECT_EQ(shipped.manifest.total_timeout, std::optional(std::chrono::milliseconds(30s)));
  EXPECT_EQ(shipped.installer.total_timeout, std::optional(std::chrono::milliseconds(30min)));
  for (const char* ignored : {"", "0", "-5", "12x"}) {
    ::setenv("KORVANE_TEST_UPDATE_WAIT_MS", ignored, 1);
    // An empty text, zero, a negative number and a number with trailing letters leave the limits
    // as shipped; "12x" is not read as 12.
    EXPECT_EQ(korvane::update::facility_limits().installer_run, std::chrono::minutes(15)) << ignored;
  }
  ::setenv("KORVANE_TEST_UPDATE_WAIT_MS", "2500", 1);
  // Read while the variable is set, which is then removed at once, before an expectation can fail,
  // so later tests in this process get the shipped limits.
  const auto bounded = korvane::update::facility_limits();
  ::unsetenv("KORVANE_TEST_UPDATE_WAIT_MS");
  for (const auto* http : {&bounded.manifest, &bounded.installer}) {
    EXPECT_EQ(http->connect_timeout, 2500ms);
    EXPECT_EQ(http->total_timeout, std::optional(std::chrono::milliseconds(2500)));
  }
  EXPECT_EQ(bounded.installer.stall_timeout, std::optional(std::chrono::milliseconds(2500)));
  // The manifest has no stall limit and the hook adds none; its total timeout already bounds the
  // wait.
  EXPECT_EQ(bounded.manifest.stall_timeout, std::nullopt);
  EXPECT_EQ(bounded.installer_run, 2500ms);
  // A size is not a wait, so the hook leaves it alone.
  EXPECT_EQ(bounded.installer.max_bytes, shipped.installer.max_bytes);
}

TEST_F(HttpsUpdateFacilityTest, NothingIsStartedWhenTheCheckFails) {
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, offer(), {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  const MinisignPair other = make_minisign_pair(t.temp.path(), "other");
  // A well-formed signature over the right bytes and the right name, so that the key is the one
  // thing wrong with it.
  const std::string by_other =
      base64_of(minisign_sign(other.secret_file, t.temp.path() / "release" / kInstaller));
  // The bytes are those of the signed installer, so this copy can be refused only for where it
  // lies.
  write_text(t.temp.path() / "copy.exe", installer_bytes);

  struct Case {
    const char* name;
    OfferedUpdate offer;
    DownloadedInstaller installer;
    std::string installer_name = kInstaller;
    std::string error_part;
  };
  // Each case takes a launch that would succeed and changes one thing: the expected name, the
  // signature twice, or the path.
  const Case cases[] = {
      {"another version's name", offer(), *downloaded, "KORVANE_0.2.1_x64-setup.exe", "names another file"},
      {"another key", {"0.2.0", offer().url, by_other}, *downloaded, kInstaller, "another key"},
      {"no signature", {"0.2.0", offer().url, ""}, *downloaded, kInstaller, "malformed"},
      {"outside the update folder",
       offer(),
       {t.temp.path() / "copy.exe"},
       kInstaller,
       "not in the update folder"},
  };
  for (const auto& c : cases) {
    auto started = facility.verify_and_launch(t.app, c.installer, c.offer, c.installer_name);
    ASSERT_FALSE(started) << c.name;
    EXPECT_THAT(started.error(), HasSubstr(c.error_part)) << c.name;
  }
  // The file changed after its download.
  write_text(downloaded->path, installer_bytes + "x");
  auto changed = facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error(), HasSubstr("does not match"));
  // The application's key is not one.
  t.context.updater.pubkey = "bm90IGEga2V5";
  // The signed bytes are put back, so that the malformed key is the only reason left to refuse.
  write_text(downloaded->path, installer_bytes);
  auto keyless = facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
  ASSERT_FALSE(keyless);
  EXPECT_THAT(keyless.error(), HasSubstr("public key is malformed"));

  // Six refused calls lie behind this point: the four cases, the changed file and the malformed
  // key.
  EXPECT_EQ(t.processes.launches().size(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(downloaded->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "made executable only once verified";
}

TEST_F(HttpsUpdateFacilityTest, AFailedStartIsReported) {
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, offer(), {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  // Verification passes in this test, so the error comes from the start itself, and its text must
  // reach the caller.
  t.processes.fail_next("launch_detached", 1, "no such program");
  auto started = facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("no such program"));
}

#ifdef KORVANE_TEST_UPDATE_SECRET_KEY
// The key this test build compiled in is the one its secret key signs for.
TEST_F(HttpsUpdateFacilityTest, TheTestBuildsSecretKeySignsForItsCompiledInKey) {
  // Replaces the fixture's key with the one the application context is built with; the signature
  // below has to match that key.
  t.context.updater.pubkey = korvane::context::build_app_context()->updater.pubkey;
  const std::string build_signature =
      base64_of(minisign_sign(KORVANE_TEST_UPDATE_SECRET_KEY, t.temp.path() / "release" / kInstaller));
  const OfferedUpdate signed_offer{"0.2.0", offer().url, build_signature};
  HttpsUpdateFacility facility;
  auto downloaded = facility.download(t.app, signed_offer, {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  auto started = facility.verify_and_launch(t.app, *downloaded, signed_offer, kInstaller);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(t.processes.launches().size(), 1u);
  // The pair made for this test alone is not that key.
  auto refused = facility.verify_and_launch(t.app, *downloaded, offer(), kInstaller);
  EXPECT_FALSE(refused);
}
#endif

}  // namespace
#endif

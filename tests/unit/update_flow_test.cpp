// One update attempt up to the hand-off: who may start one, which manifests are asked, which offer
// is downloaded, and what the update record says at each step.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/commands.h"
#include "app/state_snapshot.h"
#include "update/update_state.h"
#include "update_fixture.h"

namespace korvane::test {
namespace {

using update::OfferedUpdate;

// What the tests read of Shared after an attempt.
struct Peek {
  // Some cases change these settings through the real set_channel command, so they are read back
  // along with the rest.
  app::AppSettings settings;
  bool update_in_progress, install_now_requested, update_cancelled, download_started;
  std::optional<std::string> update_channel;
  std::optional<int64_t> checked_ms;
  std::optional<update::StoredOffer> stored_offer;
  std::optional<util::MonoTime> install_deadline;
  // The "update" part as the windows get it, built under the same lock as the raw fields, so the
  // two can be compared.
  nlohmann::json view;
};

// Not a gtest fixture itself, so that a table test can build a fresh one for each row and no state
// leaks between rows. It starts with automatic updates on and the release channel, a state in
// which an unforced run may start; cases then take one condition away.
struct Flow : UpdateFixture {
  Flow() {
    auto s = t.shared.lock();
    s->settings.auto_update = true;
    s->settings.channel = "release";
  }
  // Runs the change with Shared locked. The function must work on the reference it is given and
  // not go through t.shared again.
  void set(std::function<void(app::SharedState&)> change) {
    auto s = t.shared.lock();
    change(*s);
  }
  // Copies under one lock, so the values of one Peek belong together. Two calls of peek() are two
  // separate looks, and a running attempt may change things between them.
  Peek peek() {
    auto s = t.shared.lock();
    // The values are matched to the fields of Peek by position. The four flags have the same type,
    // so a swapped order would still compile and make tests read the wrong flag.
    return {s->settings,         s->update_in_progress, s->install_now_requested,
            s->update_cancelled, s->download_started,   s->update_channel,
            s->checked_ms,       s->stored_offer,       s->install_deadline,
            app::update_view(*s)};
  }
  // A downloaded update that waits for the user on `channel`, as a busy client leaves it.
  std::string ready_offer(const std::string& version) {
    // Writes the record directly and not through set_update_state, so no install deadline is armed
    // along with it. The id is copied out while the lock is still held.
    auto s = t.shared.lock();
    s->update_record = update::make_record("ready", version);
    // An offer counts as shown only while this equals the channel in the settings. The case with
    // another channel overwrites it afterwards.
    s->update_channel = s->settings.channel;
    return *s->update_record.offer;
  }
  // An attempt that is let through asks a manifest first, so an empty call list means that the run
  // was refused.
  bool started() const { return !facility.calls().empty(); }
};

// Joins gtest with one Flow, so that a test body can use the members directly. Table tests leave
// this one alone and use their own.
struct UpdateFlow : ::testing::Test, Flow {};

// The window named here matters: check_update refuses the "agent" window with "settings_only". The
// set_channel calls made directly on the command table come as this caller.
const app::Caller settings_caller{"settings", std::nullopt};

// A forced run gets past switched-off automatic updates, but not past quitting. With an offer on
// screen it must also name that offer, and the offer must belong to the current channel.
TEST_F(UpdateFlow, WhoMayStartAnAttempt) {
  struct Case {
    const char* what;
    std::function<void(app::SharedState&)> given;
    bool forced;
    bool with_shown_offer;  // the run names the offer on screen
    bool starts;
  } cases[] = {
      {"automatic", [](app::SharedState&) {}, false, false, true},
      {"automatic, automatic updates off", [](app::SharedState& s) { s.settings.auto_update = false; }, false,
       false, false},
      {"automatic, quitting", [](app::SharedState& s) { s.quitting = true; }, false, false, false},
      {"automatic, an attempt under way", [](app::SharedState& s) { s.update_in_progress = true; }, false,
       false, false},
      {"forced, automatic updates off", [](app::SharedState& s) { s.settings.auto_update = false; }, true,
       false, true},
      {"forced, quitting", [](app::SharedState& s) { s.quitting = true; }, true, false, false},
      {"forced without an offer while one is shown",
       [](app::SharedState& s) {
         // The record is shown, but with_shown_offer is false, so the run gets no id. Even a
         // forced run is refused then.
         s.update_record = update::make_record("ready", "0.2.0");
         s.update_channel = s.settings.channel;
       },
       true, false, false},
      {"forced, the shown offer", [](app::SharedState&) {}, true, true, true},
      {"forced, the shown offer of another channel",
       [](app::SharedState& s) { s.update_channel = std::string("beta"); }, true, true, false},
  };
  for (const auto& c : cases) {
    Flow f;
    f.offers("release", "9.0.0");
    // Ends an admitted attempt at the download, so the row tests the start and nothing of the
    // verification or the hand-off.
    f.facility.download_result = std::unexpected(std::string("stop here"));
    std::optional<std::string> offer;
    // Must come before c.given: the row with another channel changes the update_channel that
    // ready_offer has just set. In the other order its change would be lost and the run would
    // start.
    if (c.with_shown_offer) offer = f.ready_offer("9.0.0");
    f.set(c.given);
    f.run(offer, c.forced);
    EXPECT_EQ(f.started(), c.starts) << c.what;
  }
}

TEST_F(UpdateFlow, AStaleOfferIdStartsNothing) {
  offers("release", "9.0.0");
  const std::string first = ready_offer("9.0.0");
  // The channel and version still match, so the id is the sole reason for the refusal of the first
  // offer.
  ready_offer("9.0.0");  // the same version again, with a new id
  run(first, true);
  EXPECT_FALSE(started());
  // A refused run must not leave the flag set, as it would block later attempts.
  EXPECT_FALSE(peek().update_in_progress);
}

// While an attempt waits with a ready update, a second run for the same offer sets
// install_now_requested and returns. It asks no manifest and downloads nothing, since the waiting
// attempt carries on by itself.
TEST_F(UpdateFlow, InstallOfTheWaitingOfferOnlyAsksTheWaitingAttemptToGoOn) {
  const std::string id = ready_offer("9.0.0");
  set([](app::SharedState& s) {
    // Both flags together stand for an attempt that has finished its download and waits. No such
    // attempt runs here, so the request flag stays as run_update left it.
    s.update_in_progress = true;
    s.ready_waiting = true;
  });
  update::run_update(t.app, facility, id, true);
  EXPECT_TRUE(peek().install_now_requested);
  EXPECT_FALSE(started());

  // Not while the attempt is not waiting, nor once the channel changed.
  set([](app::SharedState& s) {
    // The first call set this flag. Without the reset the next check could not tell a new request
    // from the old one.
    s.install_now_requested = false;
    s.ready_waiting = false;
  });
  update::run_update(t.app, facility, id, true);
  EXPECT_FALSE(peek().install_now_requested);
  set([](app::SharedState& s) {
    // Waiting is restored, so this time the cancel flag alone is what keeps the request from being
    // taken.
    s.ready_waiting = true;
    s.update_cancelled = true;
  });
  update::run_update(t.app, facility, id, true);
  EXPECT_FALSE(peek().install_now_requested);
}

// Each candidate channel is checked before anything is downloaded, even if the first already has
// an offer. In the first row 0.2.0-beta.4 ranks below 0.2.0, so the release is taken; in the third
// 0.3.0-beta.1 ranks above 0.2.0, so the beta is.
TEST_F(UpdateFlow, CandidatesInOrderAndTheGreatestAcceptableVersionIsDownloaded) {
  struct Case {
    const char* channel;
    std::vector<std::pair<const char*, const char*>> offered;  // channel, version ("" = current)
    std::vector<std::string> asked;
    const char* downloaded;  // nullptr: nothing
    // The second state the record shows, right after "checking". With a download more states
    // follow; without one this is how the attempt ends.
    const char* end;
  } cases[] = {
      {"alpha",
       {{"alpha", ""}, {"beta", "0.2.0-beta.4"}, {"release", "0.2.0"}},
       {"alpha", "beta", "release"},
       "0.2.0",
       "downloading 0.2.0"},
      {"alpha",
       {{"alpha", ""}, {"beta", "0.0.9-beta.2"}, {"release", "0.0.8"}},
       {"alpha", "beta", "release"},
       "0.0.9-beta.2",
       "downloading 0.0.9-beta.2"},
      {"beta",
       {{"beta", "0.3.0-beta.1"}, {"release", "0.2.0"}},
       {"beta", "release"},
       "0.3.0-beta.1",
       "downloading 0.3.0-beta.1"},
      {"release", {{"release", "1.0.0-rc.1"}}, {"release"}, nullptr, "failed"},
      {"release", {{"release", ""}}, {"release"}, nullptr, "current"},
      // Only the run's own channel being current makes the attempt "current".
      {"beta", {{"release", ""}}, {"beta", "release"}, nullptr, "failed"},
      // A failed check is skipped.
      {"alpha", {{"release", "0.5.0"}}, {"alpha", "beta", "release"}, "0.5.0", "downloading 0.5.0"},
  };
  for (const auto& c : cases) {
    Flow f;
    // A failed download ends the attempt after the choice is made, so the call list ends with the
    // download and holds no verification.
    f.facility.download_result = std::unexpected(std::string("stop here"));
    f.set([&](app::SharedState& s) { s.settings.channel = c.channel; });
    for (const auto& [channel, version] : c.offered) {
      // An empty version text has the terminator as its first character, so this test is false for
      // it and the channel reports the running version. A channel that a row leaves out gets
      // neither, and its check fails.
      if (*version)
        f.offers(channel, version);
      else
        f.current(channel);
    }
    f.run(std::nullopt, false);
    // The whole list is compared, so a missing check, a repeated one, another order or a second
    // download fails the row.
    std::vector<std::string> expected;
    for (const auto& channel : c.asked) expected.push_back("check " + f.manifest(channel));
    if (c.downloaded) expected.push_back(std::string("download ") + c.downloaded);
    EXPECT_EQ(f.facility.calls(), expected) << c.channel;
    const auto words = f.seen_words();
    // Stops the test before words[0] and words[1] are read from a list that is too short.
    ASSERT_GE(words.size(), 2u) << c.channel;
    EXPECT_EQ(words[0], "checking") << c.channel;
    EXPECT_EQ(words[1], c.end) << c.channel;
    if (c.downloaded) {
      // Once an offer is chosen, a failure carries its version. An attempt that found nothing
      // acceptable ends with a plain "failed", as in the release row with 1.0.0-rc.1.
      EXPECT_EQ(words.back(), std::string("failed ") + c.downloaded) << c.channel;
    }
    EXPECT_FALSE(f.peek().update_in_progress) << c.channel;
  }
}

TEST_F(UpdateFlow, AnOfferThatIsNotAcceptableCountsAsMissing) {
  auto bad = good_offer("release", "0.9.0");
  // The version and signature stay good; the explicit port alone makes the offer unacceptable.
  bad.url = "https://" + host + ":8443/download/desktop/KORVANE_0.9.0_x64-setup.exe";
  facility.offer(manifest("release"), bad);
  run(std::nullopt, false);
  EXPECT_EQ(facility.calls(), std::vector<std::string>{"check " + manifest("release")});
  // No version follows "failed", because the offer was dropped before one was chosen.
  EXPECT_EQ(seen_words(), (std::vector<std::string>{"checking", "failed"}));
}

TEST_F(UpdateFlow, TheDownloadIsGivenTheCheckedTextAndARewrittenOneIsNeverFetched) {
  struct Case {
    const char* what;
    // A URL parser reads a backslash in an https URL as a slash. The second URL then has the path
    // /@elsewhere.test/../../download/desktop/..., which shrinks to the expected one, while a
    // reader that takes the part before @ as user info would connect to elsewhere.test. Comparing
    // the parsed result alone would let it pass.
    std::string url;
    bool fetched;
  } cases[] = {
      {"the serialization itself", "https://" + host + "/download/desktop/KORVANE_9.0.0_x64-setup.exe", true},
      {"backslash user info",
       "https://" + host + "\\@elsewhere.test/..\\..\\download/desktop/KORVANE_9.0.0_x64-setup.exe", false},
      {"encoded dot segments", "https://" + host + "/download/x/%2e%2e/desktop/KORVANE_9.0.0_x64-setup.exe",
       false},
  };
  for (const auto& c : cases) {
    Flow f;
    // Built by hand so that the URL reaches the attempt exactly as the row spells it.
    f.facility.offer(f.manifest("release"), OfferedUpdate{"9.0.0", c.url, "sig"});
    f.facility.download_result = std::unexpected(std::string("stop here"));
    f.run(std::nullopt, false);
    if (c.fetched) {
      // The text handed to the download is the one that was checked, character for character.
      EXPECT_EQ(f.facility.downloaded_urls(), std::vector<std::string>{c.url}) << c.what;
    } else {
      EXPECT_TRUE(f.facility.downloaded_urls().empty()) << c.what;
      EXPECT_EQ(f.seen_words(), (std::vector<std::string>{"checking", "failed"})) << c.what;
    }
  }
}

TEST_F(UpdateFlow, ABadSignatureEndsTheAttemptBeforeTheClientIsAskedAnything) {
  // The client would agree to everything, so if the attempt stops, it is not because the client
  // said no.
  client_answering([](const std::string&) { return "ok"; });
  start();
  offers("release", "9.0.0");
  facility.verify_result = std::unexpected(std::string("the signature does not match"));
  run(std::nullopt, false);
  // The order matters: the file is verified right after the download, by version and file name,
  // and the failure ends the list there.
  EXPECT_EQ(facility.calls(), (std::vector<std::string>{"check " + manifest("release"), "download 9.0.0",
                                                        "verify 9.0.0 KORVANE_9.0.0_x64-setup.exe"}));
  // There is no "ready" in between, so an installer with a bad signature is not offered to the
  // user.
  EXPECT_EQ(seen_words(), (std::vector<std::string>{"checking", "downloading 9.0.0", "failed 9.0.0"}));
  // The client was neither asked, parked nor stopped, and still runs: the one it started with.
  for (const auto& command : commands()) EXPECT_EQ(command, "invalidate read") << "the client was asked";
  // A client that was stopped and started again would show up as a second child.
  ASSERT_EQ(t.processes.children().size(), 1u);
  EXPECT_TRUE(child()->running());
  EXPECT_FALSE(peek().update_in_progress);
  EXPECT_EQ(t.shell.restarts(), 0);
}

// A download that runs until its stop token ends it, as a server trickling a byte every 20 s
// would keep it going; the test sees when it saw the stop.
struct HeldDownload {
  // A promise can be fulfilled once, and a second set_value throws, so one HeldDownload serves one
  // download.
  std::promise<void> entered;
  std::promise<void> stopped;
  // The outer optional is filled on each path here; the expected inside holds the installer or the
  // error text.
  std::optional<std::expected<update::DownloadedInstaller, std::string>> operator()(std::stop_token stop) {
    entered.set_value();
    std::mutex mutex;
    // The _any variant is needed because its wait_for takes a stop token. Nobody notifies it, so
    // the wait ends through the stop or the timeout.
    std::condition_variable_any woken;
    // The predicate is constantly false, so wait_for returns false for a stop and for a timeout
    // alike. Asking stop_requested() afterwards tells the two apart.
    std::unique_lock held(mutex);
    // A download the stop does not reach ends after 10 s as a success, which the test refuses.
    if (!woken.wait_for(held, stop, std::chrono::seconds(10), [] { return false; }) && !stop.stop_requested())
      return update::DownloadedInstaller{"updates/installer"};
    stopped.set_value();
    return std::unexpected(std::string("cancelled"));
  }
};

TEST_F(UpdateFlow, QuittingOrACancelEndsTheDownloadAtOnceEvenWhileSharedIsHeldAndLeavesTheUpdateReady) {
  struct Case {
    const char* what;
    std::function<void(app::App&, app::SharedState&)> cancel;  // with Shared locked
  } cases[] = {
      {"the channel changed", [](app::App&, app::SharedState& s) { update::cancel_update(s); }},
      {"quitting", [](app::App& app, app::SharedState& s) { app::begin_quitting(app, s); }},
  };
  for (const auto& c : cases) {
    Flow f;
    f.offers("release", "9.0.0");
    // The promises make HeldDownload impossible to copy, so the hook holds it by shared pointer;
    // copies of the hook then share the same promises.
    auto held = std::make_shared<HeldDownload>();
    auto entered = held->entered.get_future();
    auto stopped = held->stopped.get_future();
    f.facility.download_until = [held](std::stop_token stop) { return (*held)(stop); };
    auto attempt =
        std::async(std::launch::async, [&] { update::run_update(f.t.app, f.facility, std::nullopt, false); });
    // If this fails and the test returns, the future from std::async waits for its thread in its
    // destructor. It is declared after f and so goes first, before the fixture that the thread
    // uses.
    ASSERT_EQ(entered.wait_for(5s), std::future_status::ready) << c.what;
    {
      // The one who cancels holds the lock on: the download does not wait for it.
      auto s = f.t.shared.lock();
      c.cancel(f.t.app, *s);
      // Five seconds is less than the ten after which the held download gives up by itself, so a
      // stop that waits for the lock shows up here as a timeout.
      EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << c.what << ": the download went on";
    }
    // Stays outside the block above: the attempt needs Shared to record how it ended, so waiting
    // for it with the lock held would deadlock.
    attempt.get();
    // Abandoned, not failed: the offer stays "ready", and no install deadline is armed for it.
    EXPECT_EQ(f.seen_words().back(), "ready 9.0.0") << c.what;
    EXPECT_FALSE(f.peek().install_deadline) << c.what;
    EXPECT_FALSE(f.peek().update_in_progress) << c.what;
  }
}

// A stop request cannot be taken back, so an attempt needs a stop state of its own. With the one
// left by the earlier cancel, its download would end as soon as it began.
TEST_F(UpdateFlow, AnEarlierAttemptsCancelDoesNotReachTheNextDownload) {
  offers("release", "9.0.0");
  set([](app::SharedState& s) { update::cancel_update(s); });
  // Stays empty if the hook is not called, so a download that did not happen is not mistaken for
  // one without a stop request.
  std::optional<bool> stop_requested;
  facility.download_until = [&](std::stop_token stop) {
    stop_requested = stop.stop_requested();
    return std::optional<std::expected<update::DownloadedInstaller, std::string>>();
  };
  // Ends the attempt at the verification, before the client comes into it.
  facility.verify_result = std::unexpected(std::string("stop here"));
  run(std::nullopt, false);
  ASSERT_TRUE(stop_requested);
  EXPECT_FALSE(*stop_requested);
}

TEST_F(UpdateFlow, CheckUpdateRunsForcedAndAnswersOnlyOnceTheRunHasEnded) {
  set([](app::SharedState& s) { s.settings.auto_update = false; });
  current("release");
  // Two gates: "checking" tells the test that the run has reached the check, and "release" keeps
  // it there until the test lets it go.
  std::promise<void> checking;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The hook may be called more than once, but "checking" can be fulfilled once, hence the
  // once_flag. The flag can be neither copied nor moved; the shared pointer keeps the lambda
  // copyable.
  facility.during_check = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { checking.set_value(); });
    released.wait();
  };
  // From another window the command is refused and starts nothing.
  auto refused = t.call("check_update", {{"offer", nullptr}}, "agent", "korvane://localhost/agent.html");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "settings_only");
  EXPECT_TRUE(facility.calls().empty());

  auto outcome =
      t.shell.invoke("settings", "check_update", {{"offer", nullptr}}, "korvane://localhost/index.html");
  // Automatic updates are off, yet the run checks: the user asked for it.
  ASSERT_EQ(checking.get_future().wait_for(5s), std::future_status::ready) << "no run was started";
  // The run is still held in its check, so an answer within these 300 ms could not hold its
  // result.
  EXPECT_FALSE(platform::fake::FakeShell::wait_answer(*outcome, 300ms)) << "answered before the run ended";
  release.set_value();
  ASSERT_TRUE(platform::fake::FakeShell::wait_answer(*outcome, 5s));
  // Two questions in one: whether an answer has arrived, and whether it is a result and not an
  // error.
  ASSERT_TRUE(outcome->answer && *outcome->answer);
  // The snapshot of after the run.
  EXPECT_EQ((**outcome->answer)["update"]["state"], "current");
}

TEST_F(UpdateFlow, TheCheckStampsCheckedMsOnlyWhileTheChannelHolds) {
  current("release");
  // A fixed wall time lets the stamp be compared exactly.
  t.clock.set_wall_ms(1'800'000'000'000);
  update::run_update(t.app, facility, std::nullopt, false);
  EXPECT_EQ(peek().checked_ms, 1'800'000'000'000);
  EXPECT_EQ(seen_words().back(), "current");
  EXPECT_EQ(peek().update_channel, "release");

  // A channel change while the manifests are asked: the old run stamps nothing.
  set([](app::SharedState& s) { s.checked_ms.reset(); });
  // The real command changes Shared from inside the check, so the run must not hold the lock while
  // a manifest is asked.
  facility.during_check = [this] {
    (void)(*t.app.commands.find("set_channel"))(t.app, {{"channel", "beta"}}, settings_caller);
  };
  update::run_update(t.app, facility, std::nullopt, false);
  // The run began for release, but the settings now say beta. A stamp here would present the old
  // channel's check as one of the new channel.
  EXPECT_FALSE(peek().checked_ms);
}

TEST_F(UpdateFlow, ADownloadFailureKeepsTheStoredOfferAndTheDeadline) {
  offers("release", "0.9.0");
  facility.download_result = std::unexpected(std::string("truncated"));
  // An older version than the offered 0.9.0, so the comparison at the end would notice if the
  // failed download had replaced it.
  const update::StoredOffer stored{"release", "0.8.0", "sig"};
  const auto deadline = t.clock.now() + 100s;
  set([&](app::SharedState& s) {
    s.stored_offer = stored;
    s.install_deadline = deadline;
  });
  run(std::nullopt, false);
  EXPECT_EQ(seen_words(), (std::vector<std::string>{"checking", "downloading 0.9.0", "failed 0.9.0"}));
  EXPECT_EQ(peek().stored_offer, stored);
  EXPECT_EQ(peek().install_deadline, deadline);
}

// The download is finished and kept, but the attempt goes no further. The client runs and would
// agree, so a hand-off would be seen among its commands.
TEST_F(UpdateFlow, AChannelChangeDuringTheDownloadEndsReadyWithoutAHandOff) {
  client_answering([](const std::string&) { return "ok"; });
  start();
  offers("release", "0.9.0");
  facility.during_download = [this] {
    auto answer = t.app.commands.find("set_channel");
    ASSERT_NE(answer, nullptr);
    (void)(*answer)(t.app, {{"channel", "beta"}}, settings_caller);
  };
  run(std::nullopt, false);
  EXPECT_EQ(seen_words().back(), "ready 0.9.0");
  EXPECT_TRUE(seen().back().has_offer);
  EXPECT_FALSE(peek().install_deadline) << "a cancelled attempt arms no deadline";
  // Stored under the channel it was downloaded for, not under the beta channel now in the
  // settings.
  EXPECT_EQ(peek().stored_offer, (update::StoredOffer{"release", "0.9.0", "sig-0.9.0"}));
  // The old channel's ready record is not shown as an offer.
  EXPECT_TRUE(peek().view["offer"].is_null());
  EXPECT_EQ(count("workfree"), 0u);
  EXPECT_FALSE(peek().update_in_progress);
}

// The user agreed to one particular offer. If the new download differs from the stored offer in
// version or signature, the attempt stops at "ready" and does not install something else.
TEST_F(UpdateFlow, AnInstallOfTheShownOfferGoesOnOnlyForThatSameUnchangedOffer) {
  struct Case {
    const char* what;
    std::string offered;  // what the service offers now
    bool stored_same;     // the stored offer is what is downloaded again
    bool hands_off;
  } cases[] = {
      {"the same offer", "0.9.0", true, true},
      {"a newer version meanwhile", "0.9.1", true, false},
      {"the same version, signed anew", "0.9.0", false, false},
  };
  for (const auto& c : cases) {
    Flow f;
    f.client_answering([](const std::string&) { return "ok"; });
    f.start();
    f.offers("release", c.offered);
    f.set([&](app::SharedState& s) {
      // The fixture signs a version as "sig-" plus its text. In the second row the stored
      // signature equals the new one, sig-0.9.1, so the version alone differs; in the third the
      // version is equal and "old" differs from sig-0.9.0.
      s.stored_offer = update::StoredOffer{"release", "0.9.0", c.stored_same ? "sig-" + c.offered : "old"};
    });
    const std::string id = f.ready_offer("0.9.0");
    f.run(id, true);
    // A "checkin" sent to the client is the sign that the hand-off has begun.
    EXPECT_EQ(f.count("checkin"), c.hands_off ? 1u : 0u) << c.what;
    if (!c.hands_off) {
      EXPECT_EQ(f.seen_words().back(), "ready " + c.offered) << c.what;
    }
  }
}

TEST_F(UpdateFlow, ReadyArmsTheInstallDeadlineOnlyWhenItMay) {
  struct Case {
    const char* what;
    std::function<void(app::SharedState&)> given;
    bool armed_before;
    bool armed_after;
  } cases[] = {
      {"automatic updates on", [](app::SharedState&) {}, false, true},
      {"automatic updates off", [](app::SharedState& s) { s.settings.auto_update = false; }, false, false},
      {"cancelled", [](app::SharedState& s) { s.update_cancelled = true; }, false, false},
      {"quitting", [](app::SharedState& s) { s.quitting = true; }, false, false},
      {"already armed", [](app::SharedState&) {}, true, true},
  };
  for (const auto& c : cases) {
    Flow f;
    const auto earlier = f.t.clock.now() + 10s;
    f.set(c.given);
    if (c.armed_before) f.set([&](app::SharedState& s) { s.install_deadline = earlier; });
    update::set_update_state(f.t.app, "ready", "0.9.0");
    const auto deadline = f.peek().install_deadline;
    EXPECT_EQ(deadline.has_value(), c.armed_after) << c.what;
    if (c.armed_before) {
      // A repeated "ready" does not push the deadline back, or the install could be put off again
      // and again.
      EXPECT_EQ(deadline, earlier) << c.what;
    } else if (deadline) {
      // The test clock stands still between the call and this line, so the sum can be compared
      // exactly.
      EXPECT_EQ(*deadline, f.t.clock.now() + update::install_deadline_delay) << c.what;
    }
  }
}

TEST_F(UpdateFlow, CurrentAndInstallingForgetTheStoredOffer) {
  // "failed" is the counterexample: it keeps the offer and its deadline, so a failed attempt does
  // not lose an update that was stored earlier.
  for (const char* word : {"current", "installing", "failed"}) {
    Flow f;
    const auto deadline = f.t.clock.now() + 5s;
    f.set([&](app::SharedState& s) {
      s.stored_offer = update::StoredOffer{"release", "0.9.0", "sig"};
      s.install_deadline = deadline;
      s.download_started = true;
    });
    update::set_update_state(f.t.app, word, std::nullopt);
    const bool forgets = std::string(word) != "failed";
    EXPECT_EQ(f.peek().stored_offer.has_value(), !forgets) << word;
    EXPECT_EQ(f.peek().install_deadline.has_value(), !forgets) << word;
    // Unlike the two fields above, this flag is cleared for all three words.
    EXPECT_FALSE(f.peek().download_started) << word;
  }
}

TEST_F(UpdateFlow, TwoReadyRecordsOfOneVersionCarryDifferentOfferIds) {
  const auto a = update::make_record("ready", "0.9.0");
  const auto b = update::make_record("ready", "0.9.0");
  // Both ids must exist before they are dereferenced below.
  ASSERT_TRUE(a.offer && b.offer);
  EXPECT_NE(*a.offer, *b.offer);
  EXPECT_EQ(a.offer->size(), 36u);
  // An id needs both the word "ready" and a version; leaving out either gives a record without an
  // offer.
  EXPECT_FALSE(update::make_record("ready", std::nullopt).offer);
  EXPECT_FALSE(update::make_record("downloading", "0.9.0").offer);
}

TEST_F(UpdateFlow, SetChannel) {
  client_answering([](const std::string&) { return "ok"; });
  start();
  auto set_channel = t.app.commands.find("set_channel");
  ASSERT_NE(set_channel, nullptr);
  set([](app::SharedState& s) {
    // Values that the change to alpha must clear and that setting the same channel must leave
    // alone.
    s.update_channel = "release";
    s.checked_ms = 5;
  });

  // Names are matched exactly, capitals included. An unknown one is refused as a whole, and the
  // setting stays as it was.
  EXPECT_EQ((*set_channel)(t.app, {{"channel", "Beta"}}, settings_caller),
            std::unexpected(std::string("unknown_channel")));
  EXPECT_EQ(peek().settings.channel, "release");

  // The same channel: written, but nothing is cancelled or invalidated.
  ASSERT_TRUE((*set_channel)(t.app, {{"channel", "release"}}, settings_caller));
  EXPECT_FALSE(peek().update_cancelled);
  EXPECT_FALSE(t.shared.lock()->update_stop.stop_requested());
  EXPECT_EQ(peek().checked_ms, 5);
  EXPECT_EQ(count("invalidate"), 0u);

  auto answer = (*set_channel)(t.app, {{"channel", "alpha"}}, settings_caller);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["settings"]["channel"], "alpha");
  EXPECT_TRUE(peek().update_cancelled);
  EXPECT_TRUE(t.shared.lock()->update_stop.stop_requested()) << "a running download would go on";
  EXPECT_FALSE(peek().update_channel);
  EXPECT_FALSE(peek().checked_ms);
  // The choice is on disk by the time the command has answered, not just in memory.
  EXPECT_NE(read_file(t.data() / "desktop-app.json").find("\"alpha\""), std::string::npos);
  // The count was 0 after the call with the same channel, so this one comes from the real change.
  EXPECT_EQ(count("invalidate"), 1u);
  // The client hears of the new channel.
  const auto lines = child()->stdin_lines();
  // Looks through the lines for a match, so the test does not depend on what else the client was
  // sent or when.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.starts_with("desktop ") &&
                                  l.find("\"channel\":\"alpha\"") != std::string::npos;
                         }),
            lines.end());
}

}  // namespace
}  // namespace korvane::test

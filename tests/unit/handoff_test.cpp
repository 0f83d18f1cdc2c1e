// The hand-off with the client after a download: what the client is asked and when, how it is
// stopped, the sweep, the install and the restart, and every way back to "ready" or "failed".
#include <gtest/gtest.h>

#include "update/handoff.h"
#include "update/runtime_sweep.h"
#include "update_fixture.h"

namespace korvane::test {
namespace {

using Seen = std::vector<std::string>;

// How far past an instant a step may land: the clock moves in steps while the threads wake.
constexpr auto slack = 3s;

struct HandOffSteps : UpdateFixture {
  HandOffSteps() {
    auto s = t.shared.lock();
    s->settings.auto_update = true;
    s->settings.channel = "release";
  }
  void offer_and_run(std::optional<std::string> offer = std::nullopt, bool forced = false,
                     std::chrono::milliseconds step = 50ms) {
    offers("release", "9.0.0");
    run(std::move(offer), forced, step);
  }
  const std::string launched = "launch 9.0.0 KORVANE_9.0.0_x64-setup.exe";
  bool installed() const {
    const auto calls = facility.calls();
    return std::find(calls.begin(), calls.end(), launched) != calls.end() && t.shell.restarts() == 1;
  }
  // The requests without the ids they carry ("workfree <uuid>" becomes "workfree").
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }
  bool in_progress() {
    auto s = t.shared.lock();
    return s->update_in_progress;
  }
  // A downloaded 9.0.0 shown as ready, as a busy client leaves it; its offer id.
  std::string ready_offer() {
    auto s = t.shared.lock();
    s->update_record = update::make_record("ready", "9.0.0");
    s->update_channel = "release";
    s->stored_offer = update::StoredOffer{"release", "9.0.0", "sig-9.0.0"};
    return *s->update_record.offer;
  }
  // Shared as a client rule may change it: the rule runs on the hand-off's thread while that
  // thread holds the lock, as the supervisor or a command would change it under the lock.
  app::SharedState& held_state() { return *raw_; }

 private:
  app::SharedState* raw_ = &*t.shared.lock();
};

struct HandOffTest : ::testing::Test, HandOffSteps {};

TEST_F(HandOffTest, ACooperativeClientIsAskedThenStoppedAndTheInstallerStarts) {
  client_answering([](const std::string&) { return "ok"; });
  start();
  offer_and_run();
  EXPECT_EQ(words(), (Seen{"workfree", "checkin", "park-update", "stop"}));
  EXPECT_TRUE(installed());
  EXPECT_EQ(seen_words(), (Seen{"checking", "downloading 9.0.0", "downloading 9.0.0", "installing 9.0.0"}));
  EXPECT_TRUE(seen()[2].download_started);
  EXPECT_EQ(health_reports(), (Seen{"checking", "pending", "updating"}));
  // The restart runs the new version; the old client stays stopped.
  EXPECT_FALSE(child()->running());
  EXPECT_EQ(t.processes.children().size(), 1u);
  EXPECT_FALSE(in_progress());
}

TEST_F(HandOffTest, ABusyClientShowsReadyAndIsStoppedAfterTenMinutes) {
  client_answering([](const std::string& c) { return c.starts_with("workfree") ? "busy" : "ok"; });
  start();
  const auto began = t.clock.now();
  offer_and_run(std::nullopt, false, 500ms);
  const auto seen_states = seen();
  ASSERT_GE(seen_states.size(), 3u);
  EXPECT_EQ(seen_states[2].state, "ready");
  EXPECT_TRUE(seen_states[2].has_offer);
  const auto checkin = first("checkin");
  ASSERT_TRUE(checkin);
  EXPECT_GE(*checkin - began, update::handoff_deadline_delay);
  EXPECT_LT(*checkin - began, update::handoff_deadline_delay + slack);
  // Asked about every 2 s over the ten minutes.
  EXPECT_GE(count("workfree"), 250u);
  EXPECT_LE(count("workfree"), 301u);
  // Then at once: yield, the yield phase, and the stop.
  auto w = words();
  w.erase(std::remove(w.begin(), w.end(), "workfree"), w.end());
  w.erase(std::remove(w.begin(), w.end(), "yielding"), w.end());
  EXPECT_EQ(w, (Seen{"checkin", "yield", "park-update", "stop"}));
  EXPECT_TRUE(installed());
}

TEST_F(HandOffTest, InstallNowOnTheWaitingOfferGoesOnAtTheNextQuestion) {
  client_answering([](const std::string& c) { return c.starts_with("workfree") ? "busy" : "ok"; });
  start();
  std::optional<util::MonoTime> asked_at;
  t.doubles.observer.on_change = [&, seen = false](app::App& app) mutable {
    std::optional<std::string> offer;
    {
      auto s = app.shared.lock();
      if (seen || !s->ready_waiting) return;
      offer = s->update_record.offer;
    }
    seen = true;
    asked_at = app.clock.now();
    update::run_update(app, facility, offer, true);  // what the tray's "install:" entry starts
  };
  offer_and_run();
  ASSERT_TRUE(asked_at);
  const auto checkin = first("checkin");
  ASSERT_TRUE(checkin);
  EXPECT_LE(*checkin - *asked_at, update::workfree_pause_cap + slack);
  EXPECT_EQ(count("workfree"), 1u) << "the next round goes on without asking";
  EXPECT_EQ(count("yield "), 1u);
  EXPECT_TRUE(installed());
}

TEST_F(HandOffTest, AClientUpdateRequestLetsTheWaitingAttemptGoOn) {
  client_answering([this](const std::string& c) {
    if (!c.starts_with("workfree")) return "ok";
    // The supervisor takes a "desktop-install" request meanwhile.
    if (count("workfree") == 2) held_state().client_update_requested = true;
    return "busy";
  });
  start();
  offer_and_run();
  EXPECT_LE(count("workfree"), 4u);
  EXPECT_EQ(count("yield "), 1u);
  EXPECT_TRUE(installed());
}

TEST_F(HandOffTest, AnInstallOfAReadyOfferSkipsTheWorkFreeQuestions) {
  client_answering([](const std::string&) { return "ok"; });
  start();
  offer_and_run(ready_offer(), true);
  auto w = words();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], "checkin");
  EXPECT_EQ(w[1], "yield");
  EXPECT_EQ(count("workfree"), 0u);
  // The client that keeps answering ok to "yielding" gets exactly the 20 s of the phase.
  const auto stop = first("park-update");
  ASSERT_TRUE(stop);
  EXPECT_GE(*stop - *first("checkin"), update::yield_phase);
  EXPECT_LT(*stop - *first("checkin"), update::yield_phase + slack);
  EXPECT_TRUE(installed());
}

TEST_F(HandOffTest, AClientThatDoesNotAcknowledgeStopUpdateIsEndedAtOnce) {
  client_answering([](const std::string& c) { return c == "park-update" || c == "stop-update" ? "" : "ok"; });
  start();
  std::optional<util::MonoTime> installing_at;
  t.doubles.observer.on_change = [&](app::App& app) {
    if (app.shared.lock()->update_record.state == "installing") installing_at = app.clock.now();
  };
  // An install of the shown offer goes on at once, so the refused park leads straight to the stop.
  offer_and_run(ready_offer(), true);
  const auto stop_update = first("stop-update");
  ASSERT_TRUE(stop_update && installing_at);
  EXPECT_EQ(child()->exit_code(), platform::fake::FakeChild::kKilledExitCode);
  // Ended when the 30 s for the answer ran out, without the 5 s exit wait of an acknowledged one.
  EXPECT_GE(*installing_at - *stop_update, update::stop_update_deadline);
  EXPECT_LT(*installing_at - *stop_update, update::stop_update_deadline + slack);
  EXPECT_TRUE(installed());
}

TEST_F(HandOffTest, WithNoClientTheAttemptWaitsOutTheDeadlineThenInstalls) {
  const auto began = t.clock.now();
  std::optional<util::MonoTime> launched_at;
  offers("release", "9.0.0");
  t.doubles.observer.on_change = [&](app::App& app) {
    if (app.shared.lock()->update_record.state == "installing") launched_at = app.clock.now();
  };
  run(std::nullopt, false, 500ms);
  ASSERT_TRUE(launched_at);
  EXPECT_GE(*launched_at - began, update::handoff_deadline_delay);
  EXPECT_TRUE(installed());
  EXPECT_TRUE(t.processes.children().empty()) << "nothing started a client";
}

TEST_F(HandOffTest, AutomaticUpdatesTurnedOffMidWayLeaveReadyWithoutADeadline) {
  client_answering([this](const std::string& c) {
    if (c.starts_with("workfree") && count("workfree") == 3) held_state().settings.auto_update = false;
    return c.starts_with("workfree") ? "busy" : "ok";
  });
  start();
  offer_and_run();
  EXPECT_EQ(seen_words().back(), "ready 9.0.0");
  EXPECT_TRUE(seen().back().has_offer);
  EXPECT_FALSE(t.shared.lock()->install_deadline);
  EXPECT_EQ(count("checkin"), 0u);
  EXPECT_TRUE(child()->running());
  EXPECT_FALSE(installed());
  EXPECT_FALSE(in_progress());
}

TEST_F(HandOffTest, AChannelChangeAfterTheStopStartsTheClientAgain) {
  client_answering([this](const std::string& c) {
    // The channel changes while the client stops for the install.
    if (c == "stop") held_state().settings.channel = "beta";
    return "ok";
  });
  start();
  offer_and_run();
  EXPECT_EQ(seen_words().back(), "ready 9.0.0");
  EXPECT_FALSE(installed());
  ASSERT_EQ(t.processes.children().size(), 2u);
  EXPECT_TRUE(t.processes.children().back()->running());
}

TEST_F(HandOffTest, AFailedVerificationLeavesFailedAndARunningClient) {
  client_answering([](const std::string&) { return "ok"; });
  start();
  facility.launch_result = std::unexpected(std::string("bad signature"));
  offer_and_run();
  EXPECT_EQ(seen_words().back(), "failed 9.0.0");
  EXPECT_EQ(t.shell.restarts(), 0);
  ASSERT_EQ(t.processes.children().size(), 2u);
  EXPECT_TRUE(t.processes.children().back()->running());
  EXPECT_FALSE(in_progress());
}

TEST_F(HandOffTest, QuittingDuringTheInstallRestartsNothingAndStartsNoClient) {
  client_answering([](const std::string&) { return "ok"; });
  start();
  // The program is told to end while the installer runs; the facility's wait then gives up.
  t.doubles.observer.on_change = [](app::App& app) {
    auto s = app.shared.lock();
    if (s->update_record.state == "installing") app::begin_quitting(app, *s);
  };
  facility.launch_result = std::unexpected(std::string("the program quits; the installer runs on"));
  offer_and_run();
  EXPECT_EQ(t.shell.restarts(), 0);
  EXPECT_EQ(t.processes.children().size(), 1u) << "a client was started on the way out";
  EXPECT_FALSE(in_progress());
}

TEST_F(HandOffTest, TheSweepEndsOnlyTheShippedRuntime) {
  const auto node = t.shared.lock()->client_record.node_path;
  std::vector<platform::ProcessInfo> table = {
      {501, 1, node},
      {502, 1, node},
      {505, 1, ""},  // an image that could not be read
      {503, 1, "/usr/bin/node"},
      {504, 1, node.parent_path() / "node-helper"},
      {t.processes.current_pid(), 1, node},
  };
  t.processes.set_snapshot(table);
  {
    auto s = t.shared.lock();
    update::runtime_sweep(t.app, s->client_record.node_path);
  }
  EXPECT_EQ(t.processes.count("terminate"), 2u);
  EXPECT_EQ(t.processes.count("terminate", "501"), 1u);
  EXPECT_EQ(t.processes.count("terminate", "502"), 1u);

  // A relative runtime path matches nothing.
  t.processes.clear_calls();
  t.processes.set_snapshot(table);
  update::runtime_sweep(t.app, "node/node");
  EXPECT_EQ(t.processes.count("terminate"), 0u);
}

}  // namespace
}  // namespace korvane::test

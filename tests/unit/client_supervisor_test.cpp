// The supervisor's passes on a manual clock with the process double, and the safe restart.
#include <gtest/gtest.h>

#include "client/line_protocol.h"
#include "client/supervisor.h"
#include "client_fixture.h"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::test::ClientFixture;
using korvane::test::eventually;

namespace {

// Puts a supervisor on top of the client fixture, so a test can run passes on its own thread while
// it moves the manual clock by hand. The base is constructed before the member, so t.app and
// t.clock exist when the supervisor is built from them.
struct SupervisorFixture : ClientFixture {
  client::Supervisor supervisor;

  // The first update check is fixed here as an instant on the manual clock. A test that must not
  // meet it passes a longer delay, as the 24 h case does.
  explicit SupervisorFixture(std::chrono::seconds first_check = 45s)
      : supervisor(t.app, t.clock.now() + first_check) {}
  // The supervisor starts plain runs only: no offer, not forced.
  int update_runs() const {
    // The first count takes in runs of any form, the second the plain ones. A run with an offer or
    // a forced one would make the two differ and fail the calling test, even if the number
    // returned were the expected one.
    EXPECT_EQ(t.doubles.log.count("run_update:"), t.doubles.log.count("run_update:no offer"));
    return static_cast<int>(t.doubles.log.count("run_update:no offer"));
  }
  int tray_refreshes() const { return t.doubles.observer.changes.load(); }
  size_t spawns() const { return t.processes.spawn_specs().size(); }
  // The lock lasts just for this expression, so a test can call this between passes, which need
  // the same lock.
  uint32_t restart_count() { return t.shared.lock()->client_record.restart_count; }
  // ASSERT_TRUE needs a void function and returns from this helper alone, so the test goes on
  // after a failure. A pass answers false once the app is quitting.
  void pass() { ASSERT_TRUE(supervisor.pass()); }
  // Moves the clock a second at a time, with a pass after each, until a new start; the seconds.
  int seconds_until_next_start(int limit = 200) {
    // Failed attempts count as starts too, since the process double records their spawn specs as
    // well. The failed start test relies on this.
    const size_t before = spawns();
    for (int s = 1; s <= limit; ++s) {
      t.clock.advance(1s);
      pass();
      if (spawns() > before) return s;
    }
    // No start came within the limit. As waits are never negative, -1 cannot be mistaken for one.
    return -1;
  }
  // Leaves an id where a running client's request would arrive, for the next pass to pick up. The
  // cell is fetched under the shared lock, which is released at the end of that statement. The
  // value is then written under the cell's own mutex, so the two locks are not held together.
  void client_asks_update(const std::string& id) {
    auto cell = t.shared.lock()->client_record.update_request_cell;
    std::lock_guard lock(cell->mutex);
    cell->value = id;
  }
};

}  // namespace

// The second pass finds the client running and starts nothing, yet the tray is refreshed again:
// the refresh belongs to the pass, not to a start.
TEST(Supervisor, StartsANeverStartedClientInTheFirstPassAndRefreshesTheTray) {
  SupervisorFixture f;
  f.pass();
  EXPECT_EQ(f.spawns(), 1u);
  EXPECT_EQ(f.tray_refreshes(), 1);
  f.pass();
  EXPECT_EQ(f.spawns(), 1u);
  EXPECT_EQ(f.tray_refreshes(), 2);
}

// The wait after exit n is 5 * n seconds, capped at 60: exit 3 waits 15 s, exit 12 waits 60 s, and
// exit 13 would wait 65 s but stays at 60 s. The waits are too short for the 120 s reset to step
// in between.
TEST(Supervisor, BacksOffFiveSecondsMoreAfterEachExitUpToAMinute) {
  SupervisorFixture f;
  f.pass();
  std::vector<int> waits;
  for (int exits = 1; exits <= 14; ++exits) {
    // The first exit has code 0, the later ones code 3. The log text compared below is the latest
    // message alone, so after the clean exit it still shows the start.
    f.child()->exit(exits == 1 ? 0 : 3);
    f.pass();
    EXPECT_EQ(f.restart_count(), static_cast<uint32_t>(exits));
    // A clean exit is counted but not logged.
    EXPECT_EQ(f.log(),
              exits == 1 ? "Bundled client process started.\n" : "Bundled client exited unexpectedly.\n");
    waits.push_back(f.seconds_until_next_start());
  }
  EXPECT_EQ(waits, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60, 60}));
  EXPECT_EQ(f.restart_count(), 14u);  // a successful start does not reset it
}

TEST(Supervisor, FailedStartsCountTowardsTheBackOff) {
  SupervisorFixture f;
  // The error stays set for further attempts until it is cleared below. The attempt in the first
  // pass already fails and counts as the first failure, hence the wait of 5 s.
  f.t.processes.set_spawn_error(platform::PlatformError{"no node", 2});
  f.pass();
  EXPECT_EQ(f.log(), "Could not start the bundled client.\n");
  EXPECT_EQ(f.seconds_until_next_start(), 5);
  EXPECT_EQ(f.seconds_until_next_start(), 10);
  f.t.processes.set_spawn_error(std::nullopt);
  // The wait was settled by the three failures before it, so it is still 15 s although this
  // attempt succeeds.
  EXPECT_EQ(f.seconds_until_next_start(), 15);
  EXPECT_TRUE(f.t.shared.lock()->client_record.process);
}

TEST(Supervisor, ACountIsResetOnceTheLastExitLiesMoreThan120SecondsBack) {
  SupervisorFixture f;
  f.pass();
  // Three exits with waits of 5, 10 and 15 s bring the count to 3 and leave a running client.
  for (int i = 0; i < 3; ++i) {
    f.child()->exit(1);
    f.pass();
    f.seconds_until_next_start();
  }
  EXPECT_EQ(f.restart_count(), 3u);
  // The last exit was 15 s ago; the reset comes once 120 s are exceeded.
  f.t.clock.advance(105s);
  // Exactly 120 s after the last exit the count still stands. The limit has to be exceeded, which
  // the next second does.
  f.pass();
  EXPECT_EQ(f.restart_count(), 3u);
  f.t.clock.advance(1s);
  f.pass();
  EXPECT_EQ(f.restart_count(), 0u);
  // With the count back at zero this exit is treated as a first one: the wait is 5 s, where a
  // fourth exit in a row would have cost 20 s.
  f.child()->exit(1);
  f.pass();
  EXPECT_EQ(f.seconds_until_next_start(), 5);
}

// The stopped flag outranks the rule that a client without a process is started, however long it
// has been down.
TEST(Supervisor, LeavesAStoppedClientAlone) {
  SupervisorFixture f;
  f.t.shared.lock()->client_record.stopped = true;
  f.t.clock.advance(600s);
  f.pass();
  EXPECT_EQ(f.spawns(), 0u);
}

TEST(Supervisor, AFailedStatusQueryEndsAndReleasesTheProcess) {
  SupervisorFixture f;
  f.pass();
  // Kept in a variable because the record gives the process up during the next pass, and the
  // checks are about this run.
  auto first = f.child();
  // A run whose state cannot be read is handled like an unexpected exit: it is killed, its handle
  // is released, the exit is logged and the usual back-off begins.
  first->set_wait_error(platform::PlatformError{"wait failed", 10});
  f.pass();
  EXPECT_EQ(first->count("kill"), 1u);  // no unwatched copy beside the next one
  EXPECT_TRUE(first->handle_dropped());
  EXPECT_EQ(f.log(), "Bundled client exited unexpectedly.\n");
  EXPECT_EQ(f.seconds_until_next_start(), 5);
}

// After a write cut short the run's stdin is closed for good: nothing can reach that client any
// more, so the supervisor ends it and starts another after the back-off.
TEST(Supervisor, ARunWhoseStdinBrokeIsEndedAndStartedAgain) {
  SupervisorFixture f;
  f.pass();
  auto first = f.child();
  first->set_stdin_stalled(true);
  // The stalled pipe makes the request fail, and that failure sets stdin_closed. The pass below
  // acts on this flag, as the process itself is still alive.
  EXPECT_FALSE(client::client_request(f.t.app, f.t.shared.lock()->client_record, "checkin", 1s));
  ASSERT_TRUE(f.t.shared.lock()->client_record.stdin_closed);
  f.pass();
  EXPECT_EQ(first->count("kill"), 1u);
  EXPECT_TRUE(first->handle_dropped());
  EXPECT_EQ(f.log(), "Bundled client exited unexpectedly.\n");
  EXPECT_EQ(f.restart_count(), 1u);
  EXPECT_EQ(f.seconds_until_next_start(), 5);
  // The flag describes one run, so the new start has to clear it. Left set, it would get the new
  // client killed in the following pass.
  EXPECT_FALSE(f.t.shared.lock()->client_record.stdin_closed);
}

TEST(Supervisor, QuittingEndsItsSleepAtOnce) {
  SupervisorFixture f;
  std::thread thread([&] { client::supervise_client(f.t.app, f.t.clock.now() + 45s); });
  // The thread must be asleep before quitting begins. Otherwise it might see the flag before its
  // first sleep, and the wake-up would not be tested.
  ASSERT_TRUE(f.t.clock.wait_for_sleepers(1, 2s));
  app::begin_quitting(f.t.app, *f.t.shared.lock());
  thread.join();  // without the clock moving
  EXPECT_EQ(f.spawns(), 0u);
}

// The thread sleeps before its first pass: nothing is started at 1999 ms, and the client is
// started at 2000 ms.
TEST(Supervisor, EndsOnQuittingAndTheThreadSleepsTwoSecondsPerPass) {
  SupervisorFixture f;
  std::atomic<bool> ended = false;
  std::thread thread([&] {
    client::supervise_client(f.t.app, f.t.clock.now() + 45s);
    ended = true;
  });
  ASSERT_TRUE(f.t.clock.wait_for_sleepers(1, 2s));
  f.t.clock.advance(1999ms);
  ASSERT_TRUE(f.t.clock.wait_for_sleepers(1, 2s));
  EXPECT_EQ(f.spawns(), 0u);
  f.t.clock.advance(1ms);
  // Waiting for the start alone would not do. The thread must also be asleep again, or the next
  // advance could come before its sleep begins and leave it waiting for a later instant.
  ASSERT_TRUE(eventually([&] { return f.spawns() == 1u && f.t.clock.sleepers() == 1; }));
  // Setting the flag directly wakes nobody, unlike begin_quitting(), so the thread notices it when
  // the clock ends its sleep.
  f.t.shared.lock()->quitting = true;
  f.t.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  thread.join();
  EXPECT_FALSE(f.supervisor.pass());
}

// The same id is refused until 900 s have passed since it was accepted. The refused repeats at 10
// s and 890 s do not restart that period, or the request at 900 s would be refused as well.
TEST(Supervisor, UpdateRequestsAreTakenOnceIn900Seconds) {
  SupervisorFixture f(24h);  // no periodic check in the way
  f.pass();
  const std::string a(36, 'a'), b(36, 'b');
  struct Step {
    std::chrono::seconds after;
    const std::string* id;
    int runs;  // update runs so far
  } steps[] = {
      {0s, &a, 1},  {10s, &a, 1}, {880s, &a, 1},  // 890 s after a was accepted
      {10s, &a, 2},                               // 900 s: taken again
      {0s, &b, 3},                                // another id at once
  };
  for (const auto& step : steps) {
    f.t.clock.advance(step.after);
    // The id is put in again for each step because a pass takes it out of the cell.
    f.client_asks_update(*step.id);
    f.pass();
    EXPECT_EQ(f.update_runs(), step.runs);
  }
  auto s = f.t.shared.lock();
  EXPECT_TRUE(s->client_update_requested);
  EXPECT_EQ(s->last_update_request->text, b);
  EXPECT_EQ(s->last_update_request->accepted_at, f.t.clock.now());
}

// The request is taken out of the cell and dropped, not kept for later, so switching updates on
// again before the second pass brings no run. It leaves no record of an accepted id either.
TEST(Supervisor, AnUpdateRequestIsDroppedWhileAutoUpdateIsOff) {
  SupervisorFixture f;
  f.t.shared.lock()->settings.auto_update = false;
  f.client_asks_update(std::string(36, 'a'));
  f.pass();
  f.t.shared.lock()->settings.auto_update = true;
  f.pass();
  EXPECT_EQ(f.update_runs(), 0);
  auto s = f.t.shared.lock();
  EXPECT_FALSE(s->last_update_request);
  EXPECT_FALSE(s->client_update_requested);
}

// The jump of 1000 s passes both the install deadline at 600 s and the check at 45 s. While the
// attempt is in progress neither starts a run, and the deadline stays as it was.
TEST(Supervisor, ARequestDuringAnInstallAttemptIsNotedButStartsNoRun) {
  SupervisorFixture f;
  const auto deadline = f.t.clock.now() + 600s;
  {
    auto s = f.t.shared.lock();
    s->update_in_progress = true;
    s->install_deadline = deadline;
  }
  f.client_asks_update(std::string(36, 'c'));
  f.t.clock.advance(1000s);  // the periodic check is due too
  f.pass();
  EXPECT_EQ(f.update_runs(), 0);
  auto s = f.t.shared.lock();
  EXPECT_TRUE(s->client_update_requested);
  EXPECT_EQ(s->install_deadline, deadline);
}

// The requested run takes the place of the armed install, so the deadline goes. The periodic check
// keeps its own time, still 45 s after start-up.
TEST(Supervisor, AnAcceptedRequestClearsTheInstallDeadlineAndLeavesTheCheckTime) {
  SupervisorFixture f;
  f.t.shared.lock()->install_deadline = f.t.clock.now() + 600s;
  const auto check = f.supervisor.next_check();
  f.client_asks_update(std::string(36, 'd'));
  f.pass();
  EXPECT_EQ(f.update_runs(), 1);
  EXPECT_FALSE(f.t.shared.lock()->install_deadline);
  EXPECT_EQ(f.supervisor.next_check(), check);
}

// Only the exact text "release" gets the interval of six hours. "Release" with a capital falls
// under the 1800 s of the other channels.
TEST(Supervisor, PeriodicChecksFallDueByChannel) {
  struct Case {
    const char* channel;
    std::chrono::seconds interval;
  } cases[] = {{"release", 21600s}, {"beta", 1800s}, {"alpha", 1800s}, {"Release", 1800s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    SupervisorFixture f;
    f.t.shared.lock()->settings.channel = c.channel;
    f.t.clock.advance(44s);
    f.pass();
    EXPECT_EQ(f.update_runs(), 0);  // the first check is 45 s after start-up
    f.t.clock.advance(1s);
    f.pass();
    EXPECT_EQ(f.update_runs(), 1);
    // The next check is counted from the pass that ran this one. It is due as soon as the full
    // interval has passed, not a second later.
    EXPECT_EQ(f.supervisor.next_check(), f.t.clock.now() + c.interval);
    f.t.clock.advance(c.interval - 1s);
    f.pass();
    EXPECT_EQ(f.update_runs(), 1);
    f.t.clock.advance(1s);
    f.pass();
    EXPECT_EQ(f.update_runs(), 2);
  }
}

// The deadline comes at 10 s, before the check at 45 s. Its run also sets the next check to a full
// interval from now, so the one at 45 s no longer happens.
TEST(Supervisor, AnArmedInstallDeadlineTakesThePlaceOfTheCheck) {
  SupervisorFixture f;
  f.t.shared.lock()->install_deadline = f.t.clock.now() + 10s;
  f.t.clock.advance(10s);
  f.pass();
  EXPECT_EQ(f.update_runs(), 1);
  EXPECT_FALSE(f.t.shared.lock()->install_deadline);
  EXPECT_EQ(f.supervisor.next_check(), f.t.clock.now() + 1800s);
}

// The check time has to move on even without a run, or the check would still be due in the next
// pass.
TEST(Supervisor, ADueCheckWithAutoUpdateOffMovesOnWithoutARun) {
  SupervisorFixture f;
  f.t.shared.lock()->settings.auto_update = false;
  f.t.clock.advance(45s);
  f.pass();
  EXPECT_EQ(f.update_runs(), 0);
  EXPECT_EQ(f.supervisor.next_check(), f.t.clock.now() + 1800s);
}

TEST(RestartClient, RestartsAClientThatParksAndClearsTheNotice) {
  SupervisorFixture f;
  f.answer_with("ok");
  f.start();
  {
    auto s = f.t.shared.lock();
    s->client_notice = "The client could not restart safely.";
    s->client_record.restart_count = 4;
    s->client_record.exited_at = f.t.clock.now();
  }
  auto first = f.child();
  auto answer = f.t.call("restart_client");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["client_notice"], nullptr);
  EXPECT_EQ((*answer)["view"]["client"], "running");
  // The client is asked to park first and told to stop only after it has agreed. The numbers count
  // the requests of this run.
  EXPECT_EQ(first->stdin_lines(), (std::vector<std::string>{"1 park-restart", "2 stop"}));
  EXPECT_EQ(f.spawns(), 2u);
  auto s = f.t.shared.lock();
  EXPECT_EQ(s->client_record.restart_count, 0u);
  EXPECT_FALSE(s->client_record.exited_at);
  EXPECT_FALSE(s->client_record.stopped);
  EXPECT_EQ(f.tray_refreshes(), 1);
}

// After a refusal the client is told to resume instead of to stop, so the same process goes on.
// The command itself still succeeds; the refusal shows in the notice.
TEST(RestartClient, AClientThatRefusesKeepsRunningAndLeavesANotice) {
  SupervisorFixture f;
  f.answer_with("busy");
  f.start();
  auto answer = f.t.call("restart_client");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["client_notice"], "The client could not restart safely.");
  EXPECT_EQ(f.child()->stdin_lines(), (std::vector<std::string>{"1 park-restart", "2 resume"}));
  EXPECT_EQ(f.spawns(), 1u);
  EXPECT_TRUE(f.child()->running());
}

// In both states the command answers normally but writes nothing to the client, keeps the old
// notice and starts no second process. The one start counted is that of f.start().
TEST(RestartClient, DoesNothingDuringAnInstallAttemptOrWhenQuitting) {
  for (bool installing : {true, false}) {
    SCOPED_TRACE(installing ? "installing" : "quitting");
    SupervisorFixture f;
    f.answer_with("ok");
    f.start();
    {
      auto s = f.t.shared.lock();
      (installing ? s->update_in_progress : s->quitting) = true;
      s->client_notice = "earlier";
    }
    auto answer = f.t.call("restart_client");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["client_notice"], "earlier");
    EXPECT_TRUE(f.child()->stdin_lines().empty());
    EXPECT_EQ(f.spawns(), 1u);
  }
}

// A pass would leave a stopped client alone, but an explicit restart starts it. There is no
// running client to park first.
TEST(RestartClient, WithoutAProcessStartsOne) {
  SupervisorFixture f;
  f.t.shared.lock()->client_record.stopped = true;
  client::restart_client_safely(f.t.app);
  EXPECT_EQ(f.spawns(), 1u);
  EXPECT_TRUE(f.t.shared.lock()->client_record.process);
}

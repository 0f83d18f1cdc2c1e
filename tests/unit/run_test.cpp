/*
 * Drives start-up, exit handling, the delayed reopen request and termination inside the test
 * process, with a fake shell and clock and with service doubles. RunFixture hands the doubles to
 * app::run, and its setup leaves a trace in one shared call log that the tests compare with the
 * expected order and exit code. Other tests call the handlers straight on TestApp's App. Where a
 * thread sleeps on the fake clock, the test waits for the sleeper before it moves time.
 */
#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "client_fixture.h"
#include "test_app.h"
#include "unstartable_threads.h"

using namespace korvane;
using korvane::test::TestApp;

// The match is on the whole argument, case included, and at any position. The third row shows that
// even the first argument counts, so the program name is not skipped.
TEST(HiddenFlag, OnlyTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"korvane-desktop"}, false},
      {{"korvane-desktop", "--hidden"}, true},
      {{"--hidden"}, true},
      {{"korvane-desktop", "--Hidden"}, false},
      {{"korvane-desktop", "--hidden=1"}, false},
      {{"korvane-desktop", "-hidden"}, false},
      {{"korvane-desktop", "x", "--hidden", "y"}, true},
  };
  for (auto& c : cases) EXPECT_EQ(app::has_hidden_flag(c.args), c.hidden) << testing::PrintToString(c.args);
}

namespace {

// Runs the program against the doubles, recording the order of the setup steps.
struct RunFixture {
  // Provides the doubles and a data folder; its App is not the one that runs, and the run builds
  // the shell.
  TestApp t{test::ClientServices::real, TestApp::Shell::unbuilt};
  test::StepsDouble& steps_double = t.doubles.steps;

  std::vector<std::string> steps() const { return t.doubles.log.calls(); }
  int run(std::vector<std::string> args,
          const context::ContextValues& values = context::deployment_values()) {
    // The false picks ClientDouble for this run, although t itself was built with the real client
    // services, so client calls end up in the log.
    return app::run(t.platform, args, t.clock, t.doubles.services(false), values);
  }
};

}  // namespace

TEST(Run, RegistersInOrderThenBuildsAndRunsSetup) {
  RunFixture f;
  f.t.shell.set_resource_dir(std::filesystem::path("/opt/korvane"));
  EXPECT_EQ(f.run({"korvane-desktop"}), 0);
  // The fixture's own set-up calls come first; the run starts at the guard.
  using platform::fake::FakeCall;
  std::vector<FakeCall> calls = f.t.shell.calls();
  // If the guard call were missing, find would return the end, the list would be emptied and the
  // size check below would stop the test.
  calls.erase(calls.begin(), std::find(calls.begin(), calls.end(),
                                       FakeCall{"register_single_instance", "com.korvane.desktop"}));
  std::vector<FakeCall> expected_prefix = {{"register_single_instance", "com.korvane.desktop"},
                                           {"register_invoke_handler", ""},
                                           {"register_window_event_handler", ""},
                                           {"register_termination_handler", ""},
                                           {"register_setup", ""},
                                           {"build", ""},
                                           {"create_window", "settings"},
                                           {"run_loop", ""}};
  ASSERT_GE(calls.size(), expected_prefix.size());
  EXPECT_EQ(std::vector<FakeCall>(calls.begin(), calls.begin() + expected_prefix.size()), expected_prefix);
  // The supervisor entry holds its due time minus the fake clock's present time, in whole seconds:
  // +45 means it was handed a time 45 seconds ahead.
  EXPECT_EQ(f.steps(), (std::vector<std::string>{
                           "audio-labels", "tray", "report:/opt/korvane/client/scripts/desktop-presence.mjs",
                           "client", "live-offers", "agent-bar", "ship", "settings", "supervisor+45"}));
  auto window = f.t.shell.window("settings");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
}

TEST(Run, HiddenKeepsTheSettingsWindowClosedAndShipFollowsTheSetting) {
  RunFixture f;
  korvane::test::write_file(f.t.data() / "desktop-app.json", R"({"ship":false})");
  EXPECT_EQ(f.run({"korvane-desktop", "--hidden"}), 0);
  auto steps = f.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "settings"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "ship"), 0);
  auto window = f.t.shell.window("settings");
  // The window exists even so: a hidden start skips the step that shows it, not its creation.
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible);
}

TEST(Run, FailingTrayEndsStartUp) {
  RunFixture f;
  // The tray comes before the client in the step order, so a failure here has to leave the client
  // unstarted.
  f.steps_double.tray = std::unexpected(std::string("no tray"));
  int code = f.run({"korvane-desktop"});
  EXPECT_NE(code, 0);
  auto steps = f.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "client"), 0);
}

// The watchers and the supervisor are threads start-up cannot do without: when one cannot be
// started, start-up ends there. The audio labels are a comfort; start-up goes on without them.
TEST(Run, AThreadThatCannotStartEndsStartUpExceptTheAudioLabels) {
  const std::vector<std::string> all = {
      "audio-labels", "tray",        "report:/opt/korvane/client/scripts/desktop-presence.mjs",
      "client",       "live-offers", "agent-bar",
      "ship",         "settings",    "supervisor+45",
  };
  struct Case {
    std::string thread;
    std::string last_step;
    bool starts;
  } cases[] = {
      {"audio-labels", "supervisor+45", true},
      {"live-offers", "live-offers", false},
      {"agent-bar", "agent-bar", false},
      {"supervisor", "supervisor+45", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    RunFixture f;
    f.t.shell.set_resource_dir(std::filesystem::path("/opt/korvane"));
    // The double notes a step before it reports failure, so the failing step is itself the last
    // entry. For live-offers that leaves five: audio-labels, tray, report, client and live-offers.
    // The supervisor is named without +45, which belongs to the log text alone.
    f.steps_double.cannot_start = {c.thread};
    const int code = f.run({"korvane-desktop"});
    if (c.starts) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_NE(code, 0);
    }
    const auto last = std::find(all.begin(), all.end(), c.last_step);
    ASSERT_NE(last, all.end());
    EXPECT_EQ(f.steps(), std::vector<std::string>(all.begin(), last + 1));
  }
}

// The reopen request's thread cannot be started: start-up ends there.
TEST(RunDeathTest, AReopenThreadThatCannotStartEndsStartUp) {
  // This style runs the death test in a freshly started copy of the test program, so threads of
  // earlier tests play no part in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when the run failed with client as its last step, 1
  // for another outcome, 100 when thread creation could not be blocked. The fixture and the reopen
  // folder are made before the ban, while threads can still start. std::_Exit leaves without
  // running destructors, and the steps go to stderr to explain a failure.
  EXPECT_EXIT(
      {
        RunFixture f;
        std::filesystem::create_directories(f.t.data() / "desktop-update-reopen.json");
        if (!test::make_new_threads_unstartable()) std::_Exit(100);
        const int code = f.run({"korvane-desktop", "--hidden"});
        const auto steps = f.steps();
        for (const auto& step : steps) std::fprintf(stderr, "step %s\n", step.c_str());
        std::_Exit(code != 0 && !steps.empty() && steps.back() == "client" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Neither the context nor the shell could be built: one line on stderr, exit code 101, and
// nothing of the setup runs.
TEST(Run, AContextOrShellThatCannotBeBuiltEndsWith101AndItsMessage) {
  struct Case {
    const char* what;
    std::string version;  // the build's version text
    bool shell_fails;
    std::string message;  // how the line on stderr begins
  } cases[] = {
      {"a version that is no version", "one point oh", false,
       "the application context failed during creation"},
      {"the shell", std::string(context::deployment_values().version), true, "Korvane could not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    // In this case the version is the deployment's own, so the context can be built and the shell
    // alone fails.
    if (c.shell_fails) f.t.shell.fail_next("build");
    auto values = context::deployment_values();
    values.version = c.version;
    ::testing::internal::CaptureStderr();
    const int code = f.run({"korvane-desktop"}, values);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_TRUE(said.starts_with(c.message)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(f.steps().empty()) << ::testing::PrintToString(f.steps());
    EXPECT_EQ(f.t.shell.count("run_loop"), 0u);
  }
}

// A true result refuses the exit. A request without a code is refused while the application is not
// quitting; one with a code, be it 0 or the restart code, goes through, and so do other events.
TEST(RunEvent, RefusesOnlyCodelessExitsWhileNotQuitting) {
  TestApp t;
  using platform::RunEvent;
  RunEvent codeless{RunEvent::Kind::exit_requested, std::nullopt};
  EXPECT_TRUE(app::on_run_event(t.app, codeless));
  EXPECT_FALSE(app::on_run_event(t.app, RunEvent{RunEvent::Kind::exit_requested, 0}));
  EXPECT_FALSE(
      app::on_run_event(t.app, RunEvent{RunEvent::Kind::exit_requested, platform::restart_exit_code}));
  EXPECT_FALSE(app::on_run_event(t.app, RunEvent{RunEvent::Kind::other, std::nullopt}));
  // The guard is a temporary, so the state is locked for this call alone and free again before the
  // next event.
  app::begin_quitting(t.app, *t.shared.lock());
  EXPECT_FALSE(app::on_run_event(t.app, codeless));
}

TEST(Reopen, SentOnceAfterTenSecondsOnlyToARunningClient) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running);
    TestApp t(test::ClientServices::doubled);
    auto sent = [&] { return t.doubles.log.calls("request:"); };
    if (running) t.run_client(1, std::nullopt);
    std::thread reopen([&] { app::reopen_after_update(t.app, app::reopen_request_text("0.1.1-alpha.106")); });
    // Advancing before the thread sleeps would start its ten seconds from the later time, and the
    // request would not be due at 10,000 ms.
    ASSERT_TRUE(t.clock.wait_for_sleepers(1, std::chrono::seconds(5)));
    // This is one millisecond short of the wait, so nothing may be sent yet; the next single
    // millisecond completes it.
    t.clock.advance(std::chrono::milliseconds(9999));
    EXPECT_TRUE(sent().empty());
    t.clock.advance(std::chrono::milliseconds(1));
    reopen.join();
    if (running) {
      EXPECT_EQ(sent(), std::vector<std::string>{"request:reopen read 0.1.1-alpha.106 8000ms"});
    } else {
      EXPECT_TRUE(sent().empty());
    }
  }
}

TEST(Run, ReopenThreadStartsOnlyWhenTheFileExists) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    RunFixture f;
    // Any file-system object of that name counts.
    if (present) std::filesystem::create_directories(f.t.data() / "desktop-update-reopen.json");
    // The body runs inside the shell's loop, after setup. Without the file it returns at once,
    // since there is no sleeper to wait for.
    f.t.shell.set_loop_body([&] {
      if (!present) return;
      ASSERT_TRUE(f.t.clock.wait_for_sleepers(1, std::chrono::seconds(5)));
      f.t.clock.advance(std::chrono::seconds(10));
      // The request is sent with the lock held: once the lock is free again it is done.
      ASSERT_TRUE(test::eventually([&] { return f.t.doubles.log.count("request:") == 1; }));
    });
    // The request goes out only to a running client, so the step plants a stub child where a
    // started client's process would be.
    f.steps_double.on_start_client = [](app::App&, app::SharedState& s) {
      s.client_record.process = std::make_unique<korvane::test::StubChild>(3);
    };
    int code = f.run({"korvane-desktop", "--hidden"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(f.t.doubles.log.calls("request:"),
              present ? std::vector<std::string>{"request:reopen read 0.1.1-alpha.106 8000ms"}
                      : std::vector<std::string>{});
  }
}

TEST(Reopen, QuittingEndsTheWaitWithoutARequest) {
  TestApp t(test::ClientServices::doubled);
  t.run_client(1, std::nullopt);
  std::thread reopen([&] { app::reopen_after_update(t.app, app::reopen_request_text("0.1.1-alpha.106")); });
  ASSERT_TRUE(t.clock.wait_for_sleepers(1, std::chrono::seconds(5)));
  // Quitting has to wake the sleeper by itself; otherwise the join below would wait forever.
  app::begin_quitting(t.app, *t.shared.lock());
  reopen.join();  // without the clock moving
  EXPECT_TRUE(t.doubles.log.calls("request:").empty());
}

// A signal or the session's end: as Quit where it can, but nothing may refuse it.
TEST(Termination, EndsTheClientAndExitsWithZeroOnceEvenWhenAskedTwice) {
  struct Case {
    bool update_under_way;
    std::vector<std::string> client_calls;
  } cases[] = {
      {false, {"end_for_exit"}},
      {true, {"invalidate_update_admission", "end_for_exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update_under_way);
    TestApp t(test::ClientServices::doubled);
    t.run_client(4, std::nullopt);
    t.doubles.client.parks = false;  // a client that would refuse Quit does not stop this
    // A stored offer is what marks an update as under way here; it adds
    // invalidate_update_admission ahead of end_for_exit.
    if (c.update_under_way) t.shared.lock()->stored_offer = update::StoredOffer{"release", "0.2.0", "sig"};
    app::on_termination(t.app);
    app::on_termination(t.app);
    t.app.threads.join_all();
    EXPECT_EQ(t.doubles.log.calls(), c.client_calls);
    // Two terminations, one exit: the second adds neither an exit request nor a client call.
    EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
    auto s = t.shared.lock();
    EXPECT_TRUE(s->quitting);
    EXPECT_EQ(s->update_cancelled, c.update_under_way);
    EXPECT_EQ(s->update_stop.stop_requested(), c.update_under_way);
    s.unlock();
    EXPECT_TRUE(t.app.quitting());
  }
}

TEST(Termination, TheShellsRequestReachesTheApplication) {
  RunFixture f;
  // Delivers the request while the loop runs, so it has to pass through the handler that app::run
  // registered.
  f.t.shell.set_loop_body([&] { EXPECT_TRUE(f.t.shell.deliver_termination()); });
  EXPECT_EQ(f.run({"korvane-desktop", "--hidden"}), 0);
  EXPECT_EQ(f.t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

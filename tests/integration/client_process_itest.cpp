// The client as a real child: node running the substitute client over real pipes, started,
// stopped and restarted by the program's own routines.
#include <gtest/gtest.h>

#include "app/run.h"
#include "client/supervisor.h"
#include "client_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using platform::DriveType;

// Runs real client processes through start, stop, failure and restart, and checks what they were
// given, what they were sent and what the program recorded. A scenario is written before the start
// and tells the substitute client how to answer or when to exit. Its info file then shows the
// environment it saw, and its record file the lines it got. Tests of the supervisor use a manual
// clock, so waits between restarts pass by advancing it, while the child itself still runs in real
// time.
TEST(ClientProcess, TheClientSeesTheEnvironmentOfTheTable) {
  struct Case {
    const char* capabilities;
    std::optional<std::string> drives;  // nullopt: the variable is absent
  } cases[] = {{"0", std::nullopt}, {"00", "CE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    ClientHarness h;
    h.scenario(json::object());
    h.environment.set("OVEK_MACHINE_CAPABILITIES", c.capabilities);
    // This value and those below are planted in the parent's environment to prove that the client
    // gets the program's own values, or none, instead of inherited ones.
    h.environment.set("OVEK_MACHINE_TRAY", "other");
    h.environment.set("KORVANE_AUTO_UPDATE", "1");
    // Node refuses to start with this option: the client runs only because it is removed.
    h.environment.set("NODE_OPTIONS", "--no-such-option");
    h.environment.set("NODE_PATH", (h.dir.path() / "modules").string());
    h.environment.set("KORVANE_DESKTOP_FIXED_DRIVES", "QQ");
    h.environment.set("OVEK_DESKTOP_LIVE_VIEW", "0");
    // D is removable, so the list for the client is "CE". With capabilities "0" the variable is
    // absent altogether, and the inherited "QQ" must not show through.
    h.drives.set_drives({{'C', DriveType::fixed}, {'D', DriveType::removable}, {'E', DriveType::fixed}});
    // The path carries the Windows verbatim prefix, which the client must not see: it expects the
    // plain form that starts with C:.
    h.shell.set_executable_path(R"(\\?\C:\Program Files\Korvane\korvane.exe)");
    std::string report;
    {
      auto s = h.shared.lock();
      // The lock is held just for this block, because h.start() takes it again itself.
      client::report_update_health(h.app, *s);  // as start-up does, before the start
      report = *s->client_record.report_text;
    }
    h.start();
    ASSERT_TRUE(h.client_ready()) << h.log();
    const json info = h.info();
    const json& env = info["env"];
    EXPECT_EQ(env["OVEK_MACHINE_TRAY"], "app");
    EXPECT_EQ(env["KORVANE_AUTO_UPDATE"], "0");
    EXPECT_FALSE(env.contains("NODE_OPTIONS"));
    EXPECT_FALSE(env.contains("NODE_PATH"));
    if (c.drives) {
      EXPECT_EQ(env["KORVANE_DESKTOP_FIXED_DRIVES"], *c.drives);
    } else {
      EXPECT_FALSE(env.contains("KORVANE_DESKTOP_FIXED_DRIVES"));
    }
    EXPECT_EQ(env["KORVANE_DESKTOP_STATUS"], report);
    EXPECT_EQ(json::parse(report)["version"], h.context.version);
    EXPECT_EQ(env["OVEK_DESKTOP_APP_EXE"], R"(C:\Program Files\Korvane\korvane.exe)");
    EXPECT_EQ(env["OVEK_DESKTOP_LIVE_VIEW"], "1");
    EXPECT_EQ(env["OVEK_MACHINE_CAPABILITIES"], c.capabilities);
    EXPECT_EQ(info["cwd"], (build_dir() / "client").string());
    // The client is a direct child of the test process, with no shell or wrapper in between.
    EXPECT_EQ(info["ppid"], ::getpid());
    EXPECT_EQ(info["argv"].back(), client_script().string());
  }
}

TEST(ClientProcess, RequestIdsStartAtOneAndGrowAcrossRestarts) {
  ClientHarness h;
  h.scenario(json::object());
  h.start();
  ASSERT_TRUE(h.request("resume"));
  {
    auto s = h.shared.lock();
    // Without a parking command the client is sent just the stop line, which takes id 2.
    ASSERT_TRUE(client::stop_client(h.app, *s, std::nullopt));
    EXPECT_TRUE(s->client_record.stopped);
  }
  h.start();
  ASSERT_TRUE(h.request("resume"));
  // Both clients write to the same record file, so it shows the ids running on across the restart
  // instead of beginning at 1 again.
  EXPECT_EQ(h.received(), (std::vector<std::string>{"1 resume", "2 stop", "3 resume"}));
}

TEST(ClientProcess, StopWithAClientThatRefusesToParkSendsResumeAndKeepsIt) {
  ClientHarness h;
  // The first park is answered with busy and the second with ok, so the two stop attempts below
  // end differently.
  h.scenario({{"reply", {{"park", json::array({{{"answer", "busy"}}, {{"answer", "ok"}}})}}}});
  h.start();
  const uint32_t first = h.pid();
  {
    auto s = h.shared.lock();
    // A refused park must undo itself: resume goes out as request 2, and the process stays in the
    // record, not marked as stopped.
    EXPECT_FALSE(client::stop_client(h.app, *s, "park"));
    EXPECT_TRUE(s->client_record.process);
    EXPECT_FALSE(s->client_record.stopped);
  }
  auto state = process_state(first);
  ASSERT_TRUE(state);
  // A zombie would still have a process state, so the state has to be something other than Z to
  // show that the client lives on.
  EXPECT_NE(*state, 'Z');
  {
    auto s = h.shared.lock();
    EXPECT_TRUE(client::stop_client(h.app, *s, "park"));
    EXPECT_FALSE(s->client_record.process);
    EXPECT_TRUE(s->client_record.stopped);
  }
  EXPECT_EQ(h.received(), (std::vector<std::string>{"1 park", "2 resume", "3 park", "4 stop"}));
  // Reaped: no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return !process_state(first).has_value(); }));
}

TEST(ClientProcess, TheLogHoldsOneLineAfterEachEvent) {
  ClientHarness h(ClockKind::manual);
  h.scenario({{"start", json::array({{{"after_ms", 200}, {"exit", 3}}})}});
  client::Supervisor supervisor(h.app, h.clock.now() + std::chrono::hours(1));
  // Takes the lock only while it swaps the paths, so it is free again before the next pass of the
  // supervisor.
  auto set_paths = [&](fs::path node, fs::path entry) {
    auto s = h.shared.lock();
    s->client_record.node_path = std::move(node);
    s->client_record.entry_script = std::move(entry);
  };

  set_paths(node_path(), h.dir.path() / "missing.mjs");
  ASSERT_TRUE(supervisor.pass());
  EXPECT_EQ(h.log(), "Client entry point missing.\n");

  set_paths(h.dir.path() / "no-node", client_script());
  // The clock moves 5 seconds after the first failure and 10 after the second, enough each time
  // for the next pass to try again.
  h.manual_clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(supervisor.pass());
  EXPECT_EQ(h.log(), "Could not start the bundled client.\n");

  set_paths(node_path(), client_script());
  h.manual_clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(supervisor.pass());
  EXPECT_EQ(h.log(), "Bundled client process started.\n");
  ASSERT_TRUE(h.exited());
  ASSERT_TRUE(supervisor.pass());
  // The log is compared as a whole, so each event must replace the previous line, not add to it.
  EXPECT_EQ(h.log(), "Bundled client exited unexpectedly.\n");
  auto s = h.shared.lock();
  EXPECT_FALSE(s->client_record.process);
  // The missing entry script, the missing node and the exit with status 3 count one each. The
  // successful start in between does not reset the count.
  EXPECT_EQ(s->client_record.restart_count, 3u);
}

TEST(ClientProcess, ACleanExitIsCountedButNotLogged) {
  ClientHarness h(ClockKind::manual);
  h.scenario({{"start", json::array({{{"after_ms", 100}, {"exit", 0}}})}});
  client::Supervisor supervisor(h.app, h.clock.now() + std::chrono::hours(1));
  ASSERT_TRUE(supervisor.pass());
  const uint32_t pid = h.pid();
  ASSERT_TRUE(h.exited());
  ASSERT_TRUE(supervisor.pass());
  // The exit with status 0 leaves the start line in place, yet the restart count below still rises
  // to 1.
  EXPECT_EQ(h.log(), "Bundled client process started.\n");
  EXPECT_EQ(h.shared.lock()->client_record.restart_count, 1u);
  // It comes back after the back-off, as a new process.
  h.manual_clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(supervisor.pass());
  EXPECT_NE(h.pid(), pid);
}

TEST(ClientProcess, StartUpGivesTheClientItsReportAndAsksOnceToReopenAfterAnUpdate) {
  ClientHarness h(ClockKind::manual);
  h.scenario(json::object());
  h.shell.set_resource_dir(build_dir());
  // The marker file must be there before setup runs, since it stands for an update that asked to
  // reopen the window.
  write_text(h.data() / "desktop-update-reopen.json", "{}");
  ASSERT_TRUE(app::setup(h.app, /*hidden=*/true));
  ASSERT_TRUE(h.client_ready());
  EXPECT_TRUE(h.info()["env"]["KORVANE_DESKTOP_STATUS"].get<std::string>().starts_with("{\"auto_update\":"));
  // Nothing may be sent at start-up itself; the reopen request comes once the manual clock has
  // moved.
  EXPECT_TRUE(h.received().empty());
  h.manual_clock.advance(std::chrono::seconds(10));
  const std::string reopen = "reopen read " + h.context.version;
  ASSERT_TRUE(eventually([&] { return !h.received().empty(); }));
  EXPECT_EQ(h.received(), std::vector<std::string>{"1 " + reopen});
  for (int i = 0; i < 10; ++i) h.manual_clock.advance(std::chrono::seconds(2));
  // Another 20 seconds have passed by now. That this request gets id 2 shows that no second reopen
  // was sent in the meantime.
  ASSERT_TRUE(h.request("resume"));
  EXPECT_EQ(h.received(), (std::vector<std::string>{"1 " + reopen, "2 resume"}));
}

}  // namespace
}  // namespace korvane::testing

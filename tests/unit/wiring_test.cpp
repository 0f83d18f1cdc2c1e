// The program's own wiring on the in-memory platform: start-up runs every wired step, the
// commands of each subsystem answer, the ship opens, and the windows keep their close rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "app/startup_steps.h"
#include "test_app.h"
#include "unstartable_threads.h"
#include "wiring.h"

namespace korvane {
namespace {

TEST(ProgramWiring, StartsTheProgramAndAnswersEachSubsystemsCommands) {
  // For the doubles of the platform and a data folder; the run builds the shell.
  test::TestApp t(test::ClientServices::real, test::TestApp::Shell::unbuilt);
  t.shell.set_resource_dir(t.temp.path() / "resources");  // no client laid out there
  ProgramWiring wiring;
  t.shell.set_loop_body([&] {
    // The tray with its 18 entries, and the settings window shown.
    auto icon = t.tray.icon("main");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->menu.size(), 18u);
    EXPECT_TRUE(t.shell.window("settings")->visible);
    // The core's, the client's and the desktop's commands.
    auto call = [&](const std::string& name, nlohmann::json args) {
      auto outcome =
          t.shell.invoke("settings", name, std::move(args), std::string("korvane://localhost/index.html"));
      EXPECT_TRUE(platform::fake::FakeShell::wait_answer(*outcome, std::chrono::seconds(5))) << name;
      return outcome->answer.value_or(std::unexpected(std::string("no answer")));
    };
    auto state = call("get_state", nlohmann::json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["view"]["client"], "missing");
    EXPECT_EQ(call("set_privacy", {{"field", "stills"}, {"value", false}}),
              platform::Responder::Answer(std::unexpected(std::string("not_signed_in"))));
    EXPECT_EQ(call("open_portal", {{"place", "nowhere"}}),
              platform::Responder::Answer(std::unexpected(std::string("unknown_place"))));
    // The ship opened at start-up, hidden until its page asks for a mode.
    auto ship = t.shell.window("ship");
    ASSERT_TRUE(ship);
    EXPECT_FALSE(ship->visible);
    EXPECT_EQ(std::get<platform::RemoteUrl>(ship->spec.content).url,
              "https://" + t.context.service_host + "/portal/ship");
    // The ship, agent and live windows keep their close rule.
    for (const char* label : {"ship", "agent", "live"}) {
      if (!t.shell.has_window(label)) {
        platform::WindowSpec spec;
        spec.label = label;
        spec.content = platform::LocalPage{"/index.html"};
        ASSERT_TRUE(t.shell.create_window(spec));
      }
      EXPECT_TRUE(t.shell.deliver_close_request(label)) << label;
    }
  });
  EXPECT_EQ(
      app::run(t.platform, {"korvane-desktop"}, t.clock, wiring.services(), context::deployment_values()), 0);
  EXPECT_EQ(test::read_file(t.data() / "desktop-client.log"), "Client entry point missing.\n");
}

// Each wired step that starts a thread reports a thread that could not be started, so that
// start-up can end on it.
TEST(ProgramWiringDeathTest, StepsWhoseThreadCannotStartSaySo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TestApp t(test::ClientServices::real, test::TestApp::Shell::unbuilt);
        ProgramWiring wiring;
        app::App app(t.platform, t.context, t.shared, t.clock, t.tasks, wiring.services());
        if (!test::make_new_threads_unstartable()) std::_Exit(100);
        int started = 0;
        const auto note = [&](bool step_started, const char* name, int bit) {
          if (!step_started) return;
          std::fprintf(stderr, "%s reported a start\n", name);
          started |= bit;
        };
        note(app.steps.start_audio_labels(app), "audio-labels", 1);
        note(app.steps.watch_live_offers(app), "live", 2);
        note(app.steps.agent_bar_loop(app), "agent-bar", 4);
        note(app.steps.supervise_client(app, t.clock.now()), "supervisor", 8);
        std::_Exit(started);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane

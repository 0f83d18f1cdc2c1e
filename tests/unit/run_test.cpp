#include <gtest/gtest.h>

#include <thread>

#include "app/run.h"
#include "test_app.h"

using namespace korvane;
using korvane::test::TestApp;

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
  TestApp t;  // provides the doubles and a data folder; its App is not the one that runs
  std::vector<std::string> steps;
  std::mutex steps_mutex;

  void step(const std::string& s) {
    std::lock_guard lock(steps_mutex);
    steps.push_back(s);
  }

  int run(std::vector<std::string> args, std::function<void(app::App&)> extra = {}) {
    app::RunOptions options;
    options.customize = [this, extra](app::App& a) {
      auto& subs = a.subsystems;
      subs.start_audio_labels = [this](app::App&) {
        step("audio-labels");
        return true;
      };
      subs.build_tray = [this](app::App&) -> std::expected<void, std::string> {
        step("tray");
        return {};
      };
      subs.report_update_health = [this](app::App&, app::SharedState& s) {
        step("report:" + s.client_record.entry_script.string());
      };
      subs.start_client = [this](app::App&, app::SharedState&) { step("client"); };
      subs.watch_live_offers = [this](app::App&) {
        step("live-offers");
        return true;
      };
      subs.agent_bar_loop = [this](app::App&) {
        step("agent-bar");
        return true;
      };
      subs.open_ship_window = [this](app::App&) { step("ship"); };
      auto show = subs.show_settings_window;
      subs.show_settings_window = [this, show](app::App& app) {
        step("settings");
        show(app);
      };
      subs.supervise_client = [this](app::App& app, util::MonoTime due) {
        step("supervisor+" +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(due - app.clock.now()).count()));
        return true;
      };
      if (extra) extra(a);
    };
    return app::run(t.platform, args, t.clock, options);
  }
};

}  // namespace

TEST(Run, RegistersInOrderThenBuildsAndRunsSetup) {
  RunFixture f;
  f.t.shell.set_resource_dir(std::filesystem::path("/opt/korvane"));
  // The fixture's own settings window is not part of this run.
  (void)f.t.shell.destroy("settings");
  EXPECT_EQ(f.run({"korvane-desktop"}), 0);
  // The fixture's own set-up calls come first; the run starts at the guard.
  std::vector<std::string> calls = f.t.shell.calls();
  calls.erase(calls.begin(),
              std::find(calls.begin(), calls.end(), "register_single_instance:com.korvane.desktop"));
  std::vector<std::string> expected_prefix = {"register_single_instance:com.korvane.desktop",
                                              "register_opener",
                                              "register_updater",
                                              "register_invoke_handler",
                                              "register_window_event_handler",
                                              "register_setup",
                                              "build",
                                              "create_window:settings",
                                              "run_loop"};
  ASSERT_GE(calls.size(), expected_prefix.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected_prefix.size()), expected_prefix);
  EXPECT_EQ(f.steps, (std::vector<std::string>{
                         "audio-labels", "tray", "report:/opt/korvane/client/scripts/desktop-presence.mjs",
                         "client", "live-offers", "agent-bar", "ship", "settings", "supervisor+45"}));
  auto window = f.t.shell.window("settings");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
}

TEST(Run, HiddenKeepsTheSettingsWindowClosedAndShipFollowsTheSetting) {
  RunFixture f;
  (void)f.t.shell.destroy("settings");
  korvane::test::write_file(f.t.data() / "desktop-app.json", R"({"ship":false})");
  EXPECT_EQ(f.run({"korvane-desktop", "--hidden"}), 0);
  EXPECT_EQ(std::count(f.steps.begin(), f.steps.end(), "settings"), 0);
  EXPECT_EQ(std::count(f.steps.begin(), f.steps.end(), "ship"), 0);
  auto window = f.t.shell.window("settings");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible);
}

TEST(Run, FailingTrayEndsStartUp) {
  RunFixture f;
  (void)f.t.shell.destroy("settings");
  int code = f.run({"korvane-desktop"}, [](app::App& a) {
    a.subsystems.build_tray = [](app::App&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("no tray"));
    };
  });
  EXPECT_NE(code, 0);
  EXPECT_EQ(std::count(f.steps.begin(), f.steps.end(), "client"), 0);
}

TEST(RunEvent, RefusesOnlyCodelessExitsWhileNotQuitting) {
  TestApp t;
  using platform::RunEvent;
  RunEvent codeless{RunEvent::Kind::exit_requested, std::nullopt};
  EXPECT_TRUE(app::on_run_event(t.app, codeless));
  EXPECT_FALSE(app::on_run_event(t.app, RunEvent{RunEvent::Kind::exit_requested, 0}));
  EXPECT_FALSE(
      app::on_run_event(t.app, RunEvent{RunEvent::Kind::exit_requested, platform::restart_exit_code}));
  EXPECT_FALSE(app::on_run_event(t.app, RunEvent{RunEvent::Kind::other, std::nullopt}));
  t.shared.lock()->quitting = true;
  EXPECT_FALSE(app::on_run_event(t.app, codeless));
}

TEST(Reopen, SentOnceAfterTenSecondsOnlyToARunningClient) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running);
    TestApp t;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> sent;
    t.app.subsystems.send_client_request = [&](app::App&, app::SharedState&, const std::string& text,
                                               std::chrono::milliseconds deadline) {
      sent.emplace_back(text, deadline);
      return true;
    };
    if (running) t.run_client(1, std::nullopt);
    std::thread reopen([&] { app::reopen_after_update(t.app, app::reopen_request_text("0.1.1-alpha.106")); });
    ASSERT_TRUE(t.clock.wait_for_sleepers(1, std::chrono::seconds(5)));
    t.clock.advance(std::chrono::milliseconds(9999));
    EXPECT_TRUE(sent.empty());
    t.clock.advance(std::chrono::milliseconds(1));
    reopen.join();
    if (running) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, "reopen read 0.1.1-alpha.106");
      EXPECT_EQ(sent[0].second, std::chrono::seconds(8));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST(Run, ReopenThreadStartsOnlyWhenTheFileExists) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    RunFixture f;
    (void)f.t.shell.destroy("settings");
    // Any file-system object of that name counts.
    if (present) std::filesystem::create_directories(f.t.data() / "desktop-update-reopen.json");
    std::atomic<int> requests{0};
    f.t.shell.set_loop_body([&] {
      if (!present) return;
      ASSERT_TRUE(f.t.clock.wait_for_sleepers(1, std::chrono::seconds(5)));
      f.t.clock.advance(std::chrono::seconds(10));
    });
    int code = f.run({"korvane-desktop", "--hidden"}, [&](app::App& a) {
      a.subsystems.send_client_request = [&](app::App&, app::SharedState&, const std::string& text,
                                             std::chrono::milliseconds) {
        EXPECT_EQ(text, "reopen read 0.1.1-alpha.106");
        ++requests;
        return true;
      };
      a.subsystems.start_client = [](app::App&, app::SharedState& s) {
        s.client_record.process = std::make_unique<korvane::test::StubChild>(3);
      };
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(requests.load(), present ? 1 : 0);
  }
}

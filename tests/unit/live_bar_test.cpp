// The live-view bar's window: where it stands on a monitor, when it stays hidden, the words it is
// pushed, and the commands its page calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>

#include "desktop/live_bar.h"
#include "live/live_session.h"
#include "live/relay_link.h"
#include "test_app.h"

namespace korvane {
namespace {

using nlohmann::json;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Rect;

const std::string bar_url = "korvane://localhost/live.html";

Monitor monitor(Rect work_area, double scale = 1.0) {
  return Monitor{
      "M", {work_area.x, work_area.y - 30, work_area.width, work_area.height + 30}, work_area, scale, true};
}

TEST(LiveBarPosition, TopCentreOfTheWorkAreaOrHidden) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Monitor m;
    std::optional<PhysicalPosition> at;
  } cases[] = {
      {"plain", monitor({0, 0, 1920, 1040}), PhysicalPosition{730, 0}},
      {"below a top panel, left of the origin", monitor({-1920, 30, 1920, 1050}),
       PhysicalPosition{-1190, 30}},
      {"scaled", monitor({0, 0, 1920, 1080}, 1.5), PhysicalPosition{615, 0}},
      {"half rounds up", monitor({0, 0, 1921, 100}), PhysicalPosition{731, 0}},
      {"half rounds away from zero below it", monitor({-1, 0, 461, 100}), PhysicalPosition{-1, 0}},
      {"exactly as wide", monitor({5, 7, 460, 46}), PhysicalPosition{5, 7}},
      {"one pixel too narrow", monitor({0, 0, 459, 1000}), std::nullopt},
      {"one pixel too low", monitor({0, 0, 1920, 45}), std::nullopt},
      {"too narrow once scaled", monitor({0, 0, 900, 1000}, 2.0), std::nullopt},
      {"a scale that is no number", monitor({0, 0, 1920, 1080}, nan), PhysicalPosition{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(desktop::live_bar_position(c.m), c.at);
  }
}

struct LiveBarTest : ::testing::Test {
  test::TestApp t;
  desktop::LiveBarWindow bar;
  live::WebSocketDialer dialer;
  live::LiveService service{live::LiveParts{dialer, bar}};

  LiveBarTest() { live::add_live_commands(t.app.commands, service); }
  std::optional<platform::fake::FakeShell::Window> window() { return t.shell.window("live"); }
};

TEST_F(LiveBarTest, OpensHiddenThenStandsAtTheTopAndShowsOnce) {
  t.shell.set_monitors({Monitor{"left", {-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}, 1.0, false},
                        monitor({0, 24, 2560, 1416}, 1.0)});
  bar.open(t.app);
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<platform::LocalPage>(w->spec.content).path, "/live.html");
  EXPECT_EQ(w->spec.title, "Korvane live view");
  EXPECT_EQ(w->spec.inner_size, (platform::LogicalSize{460, 46}));
  EXPECT_FALSE(w->spec.visible);
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.focused);
  EXPECT_FALSE(w->spec.accepts_focus);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
  EXPECT_EQ(w->position, (PhysicalPosition{1050, 24}));  // on the primary, not the first

  ASSERT_TRUE(t.shell.hide("live"));
  bar.open(t.app);  // an existing bar is left as it is
  EXPECT_EQ(t.shell.count("create_window", "live"), 1u);
  EXPECT_FALSE(window()->visible);
}

TEST_F(LiveBarTest, StaysHiddenWhereItCannotStandAndBuildsNothingWhenTheBuildFails) {
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    const char* failing;
  } cases[] = {
      {"no monitor", {}, nullptr},
      {"work area too narrow", {monitor({0, 0, 459, 800})}, nullptr},
      {"the move fails", {monitor({0, 0, 1920, 1080})}, "set_position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.shell.set_monitors(c.monitors);
    if (c.failing) t.shell.fail_next(c.failing);
    bar.open(t.app);
    ASSERT_TRUE(window());
    EXPECT_FALSE(window()->visible);
    bar.destroy(t.app);
    EXPECT_FALSE(window());
  }
  t.shell.set_monitors({monitor({0, 0, 1920, 1080})});
  t.shell.fail_next("create_window");
  bar.open(t.app);
  EXPECT_FALSE(window());
  bar.hide(t.app);  // neither fails nor builds anything without a window
  bar.destroy(t.app);
  EXPECT_FALSE(window());
}

TEST_F(LiveBarTest, PublishedWordsAreStoredPushedAndRead) {
  t.shell.set_monitors({monitor({0, 0, 1920, 1080})});
  bar.open(t.app);
  t.shared.lock()->live_active = true;
  bar.publish(t.app, live::Viewers{{"Ana", true}, {"Ben", false}});
  const json view = {{"active", true}, {"words", "Ana is controlling this PC. 1 watching"}};
  EXPECT_EQ(t.shared.lock()->live_words, "Ana is controlling this PC. 1 watching");
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->emitted.size(), 1u);
  EXPECT_EQ(w->emitted[0].first, "live");
  EXPECT_EQ(w->emitted[0].second.dump(), view.dump());  // keys in this order

  auto read = t.call("get_live", json::object(), "live", bar_url);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dump(), view.dump());
  auto refused = t.call("get_live", json::object(), "settings", "korvane://localhost/index.html");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "app_only");
}

// The session writes the bar's fields under the lock at its start and end, the words are also
// published with the event; get_live must answer what the lock holds after each release.
TEST_F(LiveBarTest, GetLiveAnswersTheFieldsAsTheLockWasLastReleasedWhoeverChangedThem) {
  t.shell.set_monitors({monitor({0, 0, 1920, 1080})});
  bar.open(t.app);
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* view;
  } steps[] = {
      {"nothing changed yet", [] {}, R"({"active":false,"words":""})"},
      {"the words at the start",
       [&] { t.shared.lock()->live_words = "Live view is open. Nobody is watching yet"; },
       R"({"active":false,"words":"Live view is open. Nobody is watching yet"})"},
      {"active once the bar is up", [&] { t.shared.lock()->live_active = true; },
       R"({"active":true,"words":"Live view is open. Nobody is watching yet"})"},
      {"published words",
       [&] {
         bar.publish(t.app, live::Viewers{{"Ana", false}, {"Ben", false}});
       },
       R"({"active":true,"words":"Ana and Ben are watching this PC"})"},
      {"a release that changes nothing of the bar", [&] { ++t.shared.lock()->live_generation; },
       R"({"active":true,"words":"Ana and Ben are watching this PC"})"},
      {"the end clears both, unlocked by hand",
       [&] {
         auto s = t.shared.lock();
         s->live_active = false;
         s->live_words.clear();
         s.unlock();
       },
       R"({"active":false,"words":""})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto read = t.call("get_live", json::object(), "live", bar_url);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dump(), step.view);
    EXPECT_EQ(read->dump(), live::live_bar_view(*t.shared.lock()).dump());
  }
}

// The bar's page asks on the main thread several times a second, while a command on the command
// lane may hold the lock for seconds waiting for the client.
TEST_F(LiveBarTest, GetLiveIsAnsweredOnTheCallingThreadWhileACommandHoldsTheLock) {
  using namespace std::chrono_literals;
  t.shell.set_monitors({monitor({0, 0, 1920, 1080})});
  bar.open(t.app);
  bar.publish(t.app, live::Viewers{{"Ana", false}});
  std::promise<void> holding;
  std::promise<void> asked;
  auto asked_future = asked.get_future();
  std::atomic<bool> released{false};
  t.tasks.spawn_ordered([&] {
    auto s = t.shared.lock();
    s->live_words = "Changed while held";
    holding.set_value();
    (void)asked_future.wait_for(2s);
    released = true;
  });
  holding.get_future().wait();
  auto outcome = t.shell.invoke("live", "get_live", json::object(), bar_url);
  const bool answered_at_once = platform::fake::FakeShell::wait_answer(*outcome, 0ms) && !released;
  asked.set_value();
  t.settle_commands();
  EXPECT_TRUE(answered_at_once);
  ASSERT_TRUE(platform::fake::FakeShell::wait_answer(*outcome, 5s));
  ASSERT_TRUE(*outcome->answer);
  EXPECT_EQ(outcome->answer->value().dump(), R"({"active":false,"words":"Ana is watching this PC"})");
  auto after = t.call("get_live", json::object(), "live", bar_url);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dump(), R"({"active":false,"words":"Changed while held"})");
}

TEST_F(LiveBarTest, StopOnTheBarHidesItAndPausesLiveViewForFifteenMinutes) {
  t.shell.set_monitors({monitor({0, 0, 1920, 1080})});
  bar.open(t.app);
  const uint64_t generation = t.shared.lock()->live_generation;
  auto stopped = t.call("stop_live_view", json::object(), "live", bar_url);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_null());
  auto s = t.shared.lock();
  EXPECT_TRUE(s->live_stop_requested);
  EXPECT_EQ(s->live_generation, generation + 1);
  EXPECT_EQ(s->stopped_until, t.clock.now_ms() + 900000);
  EXPECT_FALSE(window()->visible);
}

}  // namespace
}  // namespace korvane

// The agent bar: its words from the client's announcement and the stop file, where it stands,
// how the main thread builds, updates and removes it, Stop and its 15 minutes, and the watcher.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "desktop/agent_bar.h"
#include "desktop/app_windows.h"
#include "desktop/desktop.h"
#include "desktop/live_bar.h"
#include "test_app.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Rect;

constexpr int64_t now = 1'700'000'000'000;  // the manual clock's wall time
const std::string bar_url = "korvane://localhost/agent.html";
const std::string dot = "\xC2\xB7";

json announcement(json until, json name = "Ana", json what = "desktop") {
  json a = {{"until", std::move(until)}};
  if (!name.is_discarded()) a["name"] = std::move(name);
  if (!what.is_discarded()) a["what"] = std::move(what);
  return a;
}

TEST(AgentBarLabel, WordsForEachAnnouncement) {
  const json none = json(json::value_t::discarded);
  const std::string hundred(100, 'a');
  struct Case {
    const char* what;
    std::optional<json> file;
    int64_t stop_until;
    std::optional<std::string> words;
  } cases[] = {
      {"61,000 ms left", announcement(now + 61000), 0, "Ana " + dot + " Desktop use " + dot + " 1:01 left"},
      {"1 ms left", announcement(now + 1), 0, "Ana " + dot + " Desktop use " + dot + " 0:01 left"},
      {"a second and a bit rounds up", announcement(now + 59001), 0,
       "Ana " + dot + " Desktop use " + dot + " 1:00 left"},
      {"whole minutes", announcement(now + 600000), 0, "Ana " + dot + " Desktop use " + dot + " 10:00 left"},
      {"an hour", announcement(now + 3600000), 0, "Ana " + dot + " Desktop use " + dot + " 60:00 left"},
      {"until equal to now", announcement(now), 0, std::nullopt},
      {"until in the past", announcement(now - 1), 0, std::nullopt},
      {"looking", announcement(now + 5000, "Ana", "looking"), 0, "Ana " + dot + " Looking at this PC"},
      {"anything else", announcement(now + 5000, "Ana", "typing"), 0, "Ana " + dot + " Using this PC"},
      {"what missing", announcement(now + 5000, "Ana", none), 0, "Ana " + dot + " Using this PC"},
      {"what no text", announcement(now + 5000, "Ana", 3), 0, "Ana " + dot + " Using this PC"},
      {"a blank name", announcement(now + 5000, "   ", "looking"), 0,
       "An agent from your Studio " + dot + " Looking at this PC"},
      {"only control characters", announcement(now + 5000, "\x01\x1F\x7F\xC2\x80\xC2\x9F", "x"), 0,
       "An agent from your Studio " + dot + " Using this PC"},
      {"control characters left out",
       announcement(now + 5000,
                    "\tA\nn\xC2\x85"
                    "a\r",
                    "x"),
       0, "Ana " + dot + " Using this PC"},
      {"U+00A0 is kept inside and trimmed at the ends",
       announcement(now + 5000,
                    "\xC2\xA0"
                    "A\xC2\xA0"
                    "b ",
                    "x"),
       0,
       "A\xC2\xA0"
       "b " +
           dot + " Using this PC"},
      {"a name that is no text", announcement(now + 5000, 7, "x"), 0,
       "An agent from your Studio " + dot + " Using this PC"},
      {"no name", announcement(now + 5000, none, "x"), 0,
       "An agent from your Studio " + dot + " Using this PC"},
      {"100 letters", announcement(now + 5000, hundred, "x"), 0,
       std::string(60, 'a') + " " + dot + " Using this PC"},
      {"a fractional until", announcement(1.7e12 + 5000.5), 0, std::nullopt},
      {"until written as a fraction", announcement(json::parse("1700000005000.0")), 0, std::nullopt},
      {"until beyond 64 bits", announcement(json::parse("9223372036854775808")), 0, std::nullopt},
      {"until a text", announcement(std::to_string(now + 5000)), 0, std::nullopt},
      {"no until", json{{"name", "Ana"}, {"what", "desktop"}}, 0, std::nullopt},
      {"an array", json::array({now + 5000}), 0, std::nullopt},
      {"no file", std::nullopt, 0, std::nullopt},
      {"a stop in force", announcement(now + 5000), now + 1, std::nullopt},
      {"a stop that ends now", announcement(now + 5000), now,
       "Ana " + dot + " Desktop use " + dot + " 0:05 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(desktop::agent_bar_label(c.file, c.stop_until, now), c.words);
  }
  // 60 kept characters: ten controls do not count, the leading blank does and is trimmed after.
  std::string e_acute;
  for (int i = 0; i < 70; ++i) e_acute += "\xC3\xA9";
  const std::string name = " " + std::string(10, '\x01') + e_acute;
  std::string kept;
  for (int i = 0; i < 59; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(desktop::agent_bar_label(announcement(now + 5000, name, "x"), 0, now),
            kept + " " + dot + " Using this PC");
}

Monitor monitor(Rect work_area, double scale = 1.0) {
  return Monitor{
      "M", {work_area.x, work_area.y, work_area.width, work_area.height + 40}, work_area, scale, true};
}

TEST(AgentBarPosition, TopCentreOrBelowTheLiveBarAndTheLeftEdgeWhenTooNarrow) {
  struct Case {
    const char* what;
    Monitor m;
    bool below_live_bar;
    PhysicalPosition at;
  } cases[] = {
      {"plain", monitor({0, 0, 1920, 1040}), false, {730, 0}},
      {"below the live-view bar", monitor({0, 0, 1920, 1040}), true, {730, 46}},
      {"below a top panel, left of the origin", monitor({-1920, 30, 1920, 1050}), false, {-1190, 30}},
      {"scaled", monitor({0, 0, 1920, 1080}, 1.5), true, {615, 69}},
      {"the live bar's height rounds half away from zero",
       monitor({0, 10, 1920, 1080}, 1.25),
       true,
       {673, 68}},
      {"half a pixel rounds away from zero", monitor({-1, 0, 461, 100}), false, {-1, 0}},
      {"narrower than the bar", monitor({-1280, 24, 300, 800}), false, {-1280, 24}},
      {"narrower once scaled", monitor({100, 0, 900, 800}, 2.0), true, {100, 92}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(desktop::agent_bar_position(c.m, c.below_live_bar), c.at);
  }
}

struct AgentBarTest : ::testing::Test {
  test::TestApp t;
  desktop::AgentBar bar;
  test::CallLog calls;
  test::SurfacesDouble surfaces{calls};
  test::LiveDouble live{calls};
  desktop::Desktop desktop{desktop::DesktopParts{surfaces, surfaces, surfaces, bar, live}};

  AgentBarTest() {
    desktop::add_agent_bar_commands(t.app.commands, bar);
    t.shell.register_window_event_handler(
        [this](const platform::WindowEvent& e) { return desktop::on_window_event(t.app, desktop, e); });
    t.shell.set_monitors({Monitor{"left", {-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}, 1.0, false},
                          monitor({0, 24, 2560, 1416})});
  }
  std::optional<platform::fake::FakeShell::Window> window() { return t.shell.window("agent"); }
  void announce(const json& a) { test::write_file(t.data() / "agent-at-pc.json", a.dump()); }
  platform::Responder::Answer bar_call(const std::string& name) {
    return t.call(name, json::object(), "agent", bar_url);
  }
};

TEST_F(AgentBarTest, ANewBarIsBuiltHiddenPlacedOnceThenUpdatedWhereItStands) {
  desktop::show_agent_bar(t.app, "Ana " + dot + " Using this PC");
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<platform::LocalPage>(w->spec.content).path, "/agent.html");
  EXPECT_EQ(w->spec.title, "Korvane agent at this PC");
  EXPECT_EQ(w->spec.inner_size, (platform::LogicalSize{460, 46}));
  EXPECT_FALSE(w->spec.visible);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.focused);
  EXPECT_FALSE(w->spec.accepts_focus);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
  EXPECT_EQ(w->position, (PhysicalPosition{1050, 24}));  // on the primary monitor, not the first
  EXPECT_TRUE(w->emitted.empty());                       // a new page asks for its words itself

  // A live-view bar that opens later does not move it; the words arrive as an event.
  ASSERT_TRUE(t.shell.create_window(desktop::live_bar_spec()));
  ASSERT_TRUE(t.shell.hide("agent"));
  desktop::show_agent_bar(t.app, "Ana " + dot + " Looking at this PC");
  w = window();
  EXPECT_EQ(w->position, (PhysicalPosition{1050, 24}));
  EXPECT_TRUE(w->visible);
  ASSERT_EQ(w->emitted.size(), 1u);
  EXPECT_EQ(w->emitted[0].first, "agent");
  EXPECT_EQ(w->emitted[0].second, (json{{"words", "Ana " + dot + " Looking at this PC"}}));
  EXPECT_EQ(t.shell.count("create_window", "agent"), 1u);

  desktop::show_agent_bar(t.app, std::nullopt);
  EXPECT_FALSE(window());
  EXPECT_EQ(calls.count("stop_agents"), 0u);  // removing the bar is no Stop

  // Built anew while the live-view bar exists: just below it.
  desktop::show_agent_bar(t.app, "Ana " + dot + " Using this PC");
  EXPECT_EQ(window()->position, (PhysicalPosition{1050, 70}));
}

TEST_F(AgentBarTest, WithoutAMonitorTheBarWaitsHiddenAndAFailedBuildLeavesNothing) {
  t.shell.set_monitors({});
  desktop::show_agent_bar(t.app, "A " + dot + " Using this PC");
  ASSERT_TRUE(window());
  EXPECT_FALSE(window()->visible);
  desktop::show_agent_bar(t.app, "A " + dot + " Using this PC");  // the next second shows it
  EXPECT_TRUE(window()->visible);
  desktop::close_agent_window(t.app);

  t.shell.set_monitors({monitor({0, 0, 1920, 1080})});
  t.shell.fail_next("create_window");
  desktop::show_agent_bar(t.app, "A " + dot + " Using this PC");
  EXPECT_FALSE(window());
  desktop::close_agent_window(t.app);  // nothing to remove, nothing fails
  desktop::show_agent_bar(t.app, "A " + dot + " Using this PC");
  EXPECT_TRUE(window());
}

TEST_F(AgentBarTest, FilesAreReadUpTo8192BytesAndOnlyAsJson) {
  const std::string head = announcement(now + 5000).dump();
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size(), ' '); };
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool read;
  } cases[] = {
      {"8192 bytes", padded(8192), true}, {"8193 bytes", padded(8193), false},
      {"not JSON", "{\"until\":", false}, {"a repeated key", R"({"until":1,"until":2})", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(t.data() / "agent-at-pc.json");
    if (c.text) test::write_file(t.data() / "agent-at-pc.json", *c.text);
    EXPECT_EQ(desktop::read_small_json(t.platform.environment, "agent-at-pc.json").has_value(), c.read);
    const json expected = c.read ? json("Ana " + dot + " Desktop use " + dot + " 0:05 left") : json(nullptr);
    EXPECT_EQ(bar_call("get_agent_bar"), platform::Responder::Answer(json{{"words", expected}}));
  }

  struct Stop {
    const char* text;
    int64_t until;
  } stops[] = {
      {R"({"at":1,"until":1700000900000})", 1'700'000'900'000},
      {R"({"until":-5})", -5},
      {R"({"until":1.5})", 0},
      {R"({"until":1700000900000.0})", 0},
      {R"({"until":9223372036854775808})", 0},
      {R"({"until":"1700000900000"})", 0},
      {R"([1700000900000])", 0},
      {R"({"at":1})", 0},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.text);
    test::write_file(t.data() / "agent-stop.json", s.text);
    EXPECT_EQ(desktop::agent_stop_until(t.platform.environment), s.until);
  }
  std::filesystem::remove(t.data() / "agent-stop.json");
  EXPECT_EQ(desktop::agent_stop_until(t.platform.environment), 0);
}

TEST_F(AgentBarTest, StopWritesFifteenMinutesAndRemovesTheBarFromTheButtonOrAClose) {
  announce(announcement(now + 60000));
  desktop::show_agent_bar(t.app, "x");
  ASSERT_TRUE(window());
  auto stopped = bar_call("stop_agents");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_null());
  EXPECT_FALSE(window());
  EXPECT_EQ(test::read_file(t.data() / "agent-stop.json"), R"({"at":1700000000000,"until":1700000900000})");
  EXPECT_EQ(bar_call("get_agent_bar"), platform::Responder::Answer(json{{"words", nullptr}}));

  // A close request on the bar is a Stop too, once the clock has moved on.
  t.clock.advance(900s);
  announce(announcement(now + 2'000'000));
  desktop::show_agent_bar(t.app, "x");
  EXPECT_TRUE(t.shell.deliver_close_request("agent"));
  t.settle_commands();
  EXPECT_FALSE(window());
  EXPECT_EQ(test::read_file(t.data() / "agent-stop.json"), R"({"at":1700000900000,"until":1700001800000})");
}

TEST_F(AgentBarTest, OnlyTheBarPageMayAskForItsWordsOrStop) {
  struct Caller {
    const char* label;
    const char* url;
  } refused[] = {
      {"settings", "korvane://localhost/index.html"},
      {"agent", "korvane://localhost/index.html"},
      {"live", "korvane://localhost/agent.html"},
      {"agent", "https://korvane.test/agent.html"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    for (const char* name : {"get_agent_bar", "stop_agents"}) {
      auto answer = t.call(name, json::object(), c.label, std::string(c.url));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "app_only");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(t.data() / "agent-stop.json"));
  EXPECT_TRUE(t.call("get_agent_bar", json::object(), "agent", bar_url + "?x=1"));
}

struct WatcherTest : AgentBarTest {
  std::thread watcher;
  WatcherTest() {
    watcher = std::thread([this] { bar.watch(t.app); });
  }
  ~WatcherTest() override {
    {
      auto s = t.shared.lock();
      app::begin_quitting(t.app, *s);
    }
    watcher.join();
    t.shell.run_posted();
  }
  // Lets one round of the watcher run and hands its window work to the main thread (the test).
  void second() {
    ASSERT_TRUE(t.clock.wait_for_sleepers(1, 2s));
    t.clock.advance(1s);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (t.shell.run_posted() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the watcher handed nothing over";
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<json> words_pushed() {
    std::vector<json> out;
    if (auto w = window())
      for (const auto& [name, payload] : w->emitted) out.push_back(payload["words"]);
    return out;
  }
};

TEST_F(WatcherTest, TheCountdownMovesEachSecondAndTheBarGoesWhenTheAnnouncementEnds) {
  second();
  EXPECT_FALSE(window());
  announce(announcement(now + 62500));
  second();  // now + 1 s: the bar is built
  ASSERT_TRUE(window());
  second();
  second();
  EXPECT_EQ(words_pushed(), (std::vector<json>{"Ana " + dot + " Desktop use " + dot + " 1:00 left",
                                               "Ana " + dot + " Desktop use " + dot + " 0:59 left"}));
  t.clock.set_wall_ms(now + 62000);
  second();  // now + 63 s: past until
  EXPECT_FALSE(window());
}

TEST_F(WatcherTest, AfterStopTheBarStaysAwayFifteenMinutesWhateverTheAnnouncementSays) {
  announce(announcement(now + 3'600'000, "Ana", "looking"));
  second();
  ASSERT_TRUE(window());
  bar.stop(t.app);
  EXPECT_FALSE(window());
  for (int i = 0; i < 3; ++i) {
    announce(announcement(now + 3'600'000 + i, "Ben", "desktop"));
    second();
    EXPECT_FALSE(window());
  }
  // The stop came at now + 1 s.
  t.clock.set_wall_ms(now + 900000 - 1);
  second();
  EXPECT_FALSE(window());
  t.clock.set_wall_ms(now + 900000);
  second();  // exactly 900 s after the stop
  EXPECT_TRUE(window());
}

TEST_F(WatcherTest, ARoundWorkedOutBeforeAStopCannotBringTheBarBack) {
  announce(announcement(now + 3'600'000));
  second();
  ASSERT_TRUE(window());
  // The next round reads the files and hands its words over; Stop comes before the main thread
  // runs them.
  ASSERT_TRUE(t.clock.wait_for_sleepers(1, 2s));
  t.clock.advance(1s);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(t.clock.wait_for_sleepers(1, 2s));
  bar.stop(t.app);
  t.shell.run_posted();
  EXPECT_FALSE(window());
}

TEST_F(WatcherTest, TheWatcherEndsWhenTheProgramQuits) {
  ASSERT_TRUE(t.clock.wait_for_sleepers(1, 2s));
  {
    auto s = t.shared.lock();
    app::begin_quitting(t.app, *s);
  }
  watcher.join();
  watcher = std::thread([] {});
}

}  // namespace
}  // namespace korvane

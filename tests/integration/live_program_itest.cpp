// ctest-label: gui
// Live view in the real program: the substitute client writes an offer, the program reaches the
// test relay over TLS and WebSocket, the bar shows who is in control, the viewer gets the screen
// and moves the pointer, and Stop on the bar ends the session with "stopped_at_pc", a bye to the
// viewers and the outcome in live-last.json.
#include <gtest/gtest.h>

#include <signal.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "program_harness.h"
#include "program_windows.h"
#include "test_relay.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

constexpr const char* bar_title = "Korvane live view";

TEST(LiveProgram, AnOfferReachesTheRelayTheBarNamesTheHolderAndStopEndsTheSession) {
  TempDir data;
  TestRelay relay;
  ASSERT_TRUE(relay.running());
  platform::linux_layer::LinuxProcesses processes;
  const fs::path events = data.path() / "events.jsonl";
  const fs::path outcomes = data.path() / "outcomes.txt";
  const json scenario = {
      {"service_host", relay.service_host()},
      {"live_last", outcomes.string()},
      {"start",
       {{{"after_ms", 1000},
         {"offer", {{"hub", "eu 1/\xC3\xA4"}, {"session_id", "s-42"}, {"ticket", "t.k~1"}}}}}},
  };
  auto program = start_program(processes, data.path(), {"--hidden"}, scenario.dump(),
                               {{"KORVANE_TEST_CONNECT_TO", relay.connect_to()},
                                {"KORVANE_TEST_CA_FILE", relay.ca_file().string()},
                                {"KORVANE_TEST_EVENT_LOG", events.string()}});
  ASSERT_TRUE(program);

  auto upgrade = relay.wait_event("upgrade", {}, std::chrono::seconds(30));
  ASSERT_TRUE(upgrade) << "the program did not reach the relay";
  EXPECT_EQ((*upgrade)["url"], "/mcp-api/machines/live/pc?h=eu%201%2F%C3%A4&s=s-42");
  bool offered = false;
  for (const auto& header : (*upgrade)["headers"])
    if (strcasecmp(header[0].get<std::string>().c_str(), "sec-websocket-protocol") == 0)
      offered = header[1] == "korvane-live, t.k~1";
  EXPECT_TRUE(offered) << upgrade->dump();

  // The bar stands at the top centre of the screen with nobody watching yet.
  const unsigned long bar = expect_bar_at_top_centre(bar_title, 10s);
  ASSERT_NE(bar, 0u);

  relay.send_viewers(json::array({{{"name", "Ana"}, {"control", true}}}));
  ASSERT_TRUE(eventually(
      [&] {
        auto seen = delivered_events(events, "live", "live");
        return !seen.empty() &&
               seen.back().dump() == R"({"active":true,"words":"Ana is controlling this PC"})";
      },
      10s))
      << read_text(events).value_or("no events");
  std::this_thread::sleep_for(500ms);  // the page draws what it was told
  keep_screenshot(bar, "live-bar.png");

  // The viewer sees the screen: its state, the screens, and a first picture in one piece.
  ASSERT_TRUE(relay.wait_event("binary", {}, 10s)) << "no picture";
  std::vector<json> texts_seen;
  for (const auto& e : relay.events("text")) texts_seen.push_back(json::parse(e["text"].get<std::string>()));
  ASSERT_GE(texts_seen.size(), 3u);
  EXPECT_EQ(texts_seen[0], json::parse(R"({"t":"state","screen":"ok","holder":"Ana"})"));
  EXPECT_EQ(texts_seen[1]["t"], "hello");
  EXPECT_EQ(texts_seen[1]["w"], 1920);
  EXPECT_EQ(texts_seen[1]["h"], 1080);
  EXPECT_EQ(texts_seen[2]["t"], "frame");
  EXPECT_EQ(texts_seen[2]["full"], true);
  EXPECT_EQ(texts_seen[2]["rects"], json::parse(R"([{"x":0,"y":0,"w":1920,"h":1080}])"));
  EXPECT_EQ(relay.events("binary").front()["size"], texts_seen[2]["bytes"][0]);

  // The holder moves the pointer once the user here has left mouse and keyboard alone for 3 s.
  relay.send_json({{"t", "ack"}, {"seq", 1}});
  std::this_thread::sleep_for(3500ms);
  relay.send_json({{"t", "pointer"}, {"seq", 1}, {"x", 300}, {"y", 500}, {"buttons", 0}});
  EXPECT_TRUE(eventually(
      [] {
        const std::string at = command_output("xdotool getmouselocation --shell");
        return at.find("X=300\n") != std::string::npos && at.find("Y=500\n") != std::string::npos;
      },
      5s))
      << command_output("xdotool getmouselocation --shell");

  // Stop is the button at the bar's right end.
  (void)std::system(("xdotool mousemove --window " + std::to_string(bar) + " 420 23 click 1").c_str());
  // The client reads how the session ended.
  ASSERT_TRUE(eventually([&] { return read_text(outcomes).has_value(); }, 10s)) << "no outcome written";
  auto outcome = json::parse(*read_text(outcomes));
  EXPECT_EQ(outcome["ended"], "stopped_at_pc");

  std::vector<std::string> texts;
  for (const auto& e : relay.events("text")) texts.push_back(e["text"]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"t":"bye","reason":"stopped_at_pc"})"), texts.end());
  EXPECT_TRUE(relay.wait_event("close", {}, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([] { return visible_window(bar_title) == 0; }, 5s)) << "the bar stayed";

  expect_clean_end(*program, data.path());
}

}  // namespace
}  // namespace korvane::testing

// ctest-label: gui
// The agent bar in the real program: the substitute client announces desktop use, the bar
// stands at the top centre of the screen with a countdown that moves every second, and Stop on
// the bar writes agent-stop.json and keeps the bar away while the announcement is rewritten.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "program_harness.h"
#include "program_windows.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

constexpr const char* bar_title = "Korvane agent at this PC";

// The words of the "agent" events the program delivered to the bar's page, in order.
std::vector<std::string> bar_words(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& payload : delivered_events(log, "agent", "agent"))
    if (payload["words"].is_string()) out.push_back(payload["words"]);
  return out;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AgentBarProgram, DesktopUseShowsACountdownAtTheTopAndStopKeepsTheBarAway) {
  TempDir data;
  platform::linux_layer::LinuxProcesses processes;
  const fs::path events = data.path() / "events.jsonl";
  const fs::path announcement = data.path() / "korvane" / "agent-at-pc.json";  // the client's
  const fs::path stop_file = data.path() / "korvane" / "agent-stop.json";
  const json scenario = {
      {"start", {{{"agent_at_pc", {{"name", "Ana"}, {"what", "desktop"}, {"for_ms", 600000}}}}}}};
  auto program = start_program(processes, data.path(), {"--hidden"}, scenario.dump(),
                               {{"KORVANE_TEST_EVENT_LOG", events.string()}});
  ASSERT_TRUE(program);

  const unsigned long bar = expect_bar_at_top_centre(bar_title, 20s);
  ASSERT_NE(bar, 0u);

  // Each second brings the page new words; the countdown's seconds are always two digits.
  const std::regex countdown("Ana \xC2\xB7 Desktop use \xC2\xB7 (9:[0-5][0-9]|10:00) left");
  ASSERT_TRUE(eventually([&] { return bar_words(events).size() >= 4; }, 10s))
      << read_text(events).value_or("");
  const auto words = bar_words(events);
  for (const auto& w : words) EXPECT_TRUE(std::regex_match(w, countdown)) << w;
  std::set<std::string> distinct(words.begin(), words.end());
  EXPECT_GE(distinct.size(), 3u) << "the countdown did not move";
  keep_screenshot(bar, "agent-bar.png");

  // Stop is the button at the bar's right end.
  const int64_t before = wall_ms();
  (void)std::system(("xdotool mousemove --window " + std::to_string(bar) + " 420 23 click 1").c_str());
  ASSERT_TRUE(eventually([&] { return read_text(stop_file).has_value(); }, 10s)) << "no agent-stop.json";
  const std::string stop_text = *read_text(stop_file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stop_text, m, std::regex(R"(\{"at":([0-9]+),"until":([0-9]+)\})")))
      << stop_text;
  const int64_t at = std::stoll(m[1]);
  EXPECT_EQ(std::stoll(m[2]) - at, 900000);
  EXPECT_GE(at, before);
  EXPECT_LE(at, wall_ms());
  EXPECT_TRUE(eventually([] { return visible_window(bar_title) == 0; }, 5s)) << "the bar stayed";

  // The announcement is written anew, for someone else too; the bar stays away.
  for (int i = 0; i < 8; ++i) {
    const json again = {{"until", wall_ms() + 600000}, {"name", i % 2 ? "Ben" : "Ana"}, {"what", "looking"}};
    write_text(announcement.parent_path() / "agent-at-pc.tmp", again.dump());
    fs::rename(announcement.parent_path() / "agent-at-pc.tmp", announcement);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(visible_window(bar_title), 0u) << "the bar came back";
  }

  expect_clean_end(*program, data.path());
}

}  // namespace
}  // namespace korvane::testing

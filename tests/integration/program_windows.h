#pragma once
// The real program's windows as a test sees them from outside: through the X server (xdotool,
// ImageMagick's import) and the log of the events the shell delivered to pages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_harness.h"

namespace korvane::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The X id of the mapped window whose name is exactly `title`, or 0.
inline unsigned long visible_window(const std::string& title) {
  const std::string out = command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  return out.empty() ? 0 : std::stoul(out);
}

// X, Y, WIDTH and HEIGHT of a window.
inline std::map<std::string, int> window_geometry(unsigned long window) {
  std::map<std::string, int> g;
  std::istringstream in(command_output("xdotool getwindowgeometry --shell " + std::to_string(window)));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  return g;
}

// Waits for the mapped bar window `title` and checks that it stands at the top centre of the
// test desktop's 1920-pixel screen, 460 x 46; its X id, or 0 when it never showed.
inline unsigned long expect_bar_at_top_centre(const std::string& title, std::chrono::milliseconds timeout) {
  if (!eventually([&] { return visible_window(title) != 0; }, timeout)) {
    ADD_FAILURE() << "no window " << title;
    return 0;
  }
  const unsigned long bar = visible_window(title);
  auto g = window_geometry(bar);
  EXPECT_EQ(g["X"], (1920 - 460) / 2);
  EXPECT_EQ(g["Y"], 0);
  EXPECT_EQ(g["WIDTH"], 460);
  EXPECT_EQ(g["HEIGHT"], 46);
  return bar;
}

// Keeps a picture of the window among the build's test artifacts.
inline void keep_screenshot(unsigned long window, const std::string& name) {
  std::filesystem::create_directories(build_dir() / "test-artifacts");
  (void)std::system(
      ("import -window " + std::to_string(window) + " " + (build_dir() / "test-artifacts" / name).string())
          .c_str());
}

// The payloads of the events `event` that the shell delivered to the window `label`, in order,
// from the file KORVANE_TEST_EVENT_LOG named.
inline std::vector<nlohmann::json> delivered_events(const std::filesystem::path& log,
                                                    const std::string& label, const std::string& event) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(log).value_or(""));
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry["label"] == label && entry["event"] == event)
      out.push_back(entry["payload"]);
  }
  return out;
}

}  // namespace korvane::testing

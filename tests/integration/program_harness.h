#pragma once
// The real program as a child of the test: its own data folder, the substitute client's
// scenario, and the test's environment passed on.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_processes.h"
#include "process_harness.h"

extern char** environ;

namespace korvane::testing {

inline fs::path program() {
  return build_dir() / "korvane-desktop";
}

// This process's environment without the names in `replaced`, then `extra`.
inline std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced |= n == name;
    if (!replaced) env.emplace_back(std::move(name), kv.substr(eq + 1));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the program with `data` as its LOCALAPPDATA; `scenario` (when not empty) is what its
// substitute client does; `extra` adds or replaces variables.
inline std::unique_ptr<platform::ChildProcess> start_program(
    platform::Processes& processes, const fs::path& data, std::vector<std::string> args,
    const std::string& scenario = {}, std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("LOCALAPPDATA", data.string());
  if (!scenario.empty()) {
    write_text(data / "scenario.json", scenario);
    extra.emplace_back("KORVANE_SUBSTITUTE_SCENARIO", (data / "scenario.json").string());
  } else {
    extra.emplace_back("KORVANE_SUBSTITUTE_SCENARIO", "");
  }
  platform::SpawnSpec spec;
  spec.program = program();
  spec.args = std::move(args);
  spec.environment = environment_with(extra);
  spec.working_dir = data;
  auto spawned = processes.spawn(spec);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
  if (!spawned) return nullptr;
  return std::move(spawned->process);
}

// Asks the program to end as the session would (SIGTERM) and checks that it ended with 0 and that
// its substitute client was sent nothing of the wrong form.
inline void expect_clean_end(platform::ChildProcess& program, const fs::path& data) {
  ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
  auto exited = program.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(exited && *exited) << "the program did not end";
  EXPECT_EQ(**exited, 0);
  EXPECT_FALSE(read_text(data / "korvane" / "substitute-violations.txt"));
}

}  // namespace korvane::testing

// ctest-label: gui
// The real program with the substitute client, seen from a panel over D-Bus: the tray's status
// entry follows the client's presence, the switches open up once signed in, and a click on one
// becomes a tray request file for the client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/linux/linux_processes.h"
#include "process_harness.h"
#include "tray_test_bus.h"

extern char** environ;

namespace {

using namespace korvane::testing;
using namespace korvane::tray_test;
using korvane::platform::ChildProcess;
using korvane::platform::SpawnSpec;
using korvane::platform::linux_layer::LinuxProcesses;

class ProgramTray : public ::testing::Test {
 protected:
  TempDir data;
  LinuxProcesses processes;
  TestWatcher watcher;
  BusPeer host;
  std::unique_ptr<ChildProcess> program;
  std::string service;

  void TearDown() override {
    if (program) (void)program->kill();
    // The substitute client notes every line or file of the wrong form that the program gave it.
    EXPECT_FALSE(read_text(data.path() / "korvane" / "substitute-violations.txt"))
        << "the client saw what the program must not send";
  }

  void start(const std::string& scenario) {
    write_text(data.path() / "scenario.json", scenario);
    SpawnSpec spec;
    spec.program = build_dir() / "korvane-desktop";
    spec.args = {"--hidden"};
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string name = kv.substr(0, eq);
      if (name == "LOCALAPPDATA" || name == "KORVANE_SUBSTITUTE_SCENARIO") continue;
      spec.environment.emplace_back(name, kv.substr(eq + 1));
    }
    spec.environment.emplace_back("LOCALAPPDATA", data.path().string());
    spec.environment.emplace_back("KORVANE_SUBSTITUTE_SCENARIO", (data.path() / "scenario.json").string());
    spec.working_dir = data.path();
    auto spawned = processes.spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error().message;
    program = std::move(spawned->process);
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations.empty(); }, std::chrono::seconds(30)));
    service = watcher.registrations.front().service;
  }

  LayoutNode layout() { return menu_layout(host, service); }

  // The label of the menu's first entry, the status line.
  std::string status_label() {
    LayoutNode menu = layout();
    return menu.children.empty() ? std::string() : menu.children.front().text("label");
  }

  std::optional<fs::path> request_file() {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(data.path() / "korvane" / "machine-privacy-tray", ec)) {
      if (entry.path().filename().string().ends_with(".request.json")) return entry.path();
    }
    return std::nullopt;
  }
};

TEST_F(ProgramTray, StatusFollowsThePresenceAndASwitchBecomesATrayRequest) {
  ASSERT_TRUE(watcher.start());
  // The client writes its presence a few seconds after it starts, so "Starting" shows first.
  start(R"({"presence_delay_ms": 4000, "tray": "ignore"})");
  EXPECT_TRUE(spin_until([&] { return status_label() == "Korvane: Starting"; }, std::chrono::seconds(10)))
      << status_label();

  LayoutNode menu = layout();
  const LayoutNode* autostart = menu.find("Start at sign-in");
  ASSERT_NE(autostart, nullptr);
  EXPECT_EQ(autostart->flag("enabled"), std::optional<bool>(false));

  // One supervisor pass after the presence appears, the tray shows its words.
  EXPECT_TRUE(spin_until([&] { return status_label() == "Korvane: On Machines in 1 studio"; },
                         std::chrono::seconds(15)))
      << status_label();
  menu = layout();
  autostart = menu.find("Start at sign-in");
  ASSERT_NE(autostart, nullptr);
  EXPECT_NE(autostart->flag("enabled"), std::optional<bool>(false));
  EXPECT_EQ(autostart->number("toggle-state"), std::optional<int32_t>(1));

  ASSERT_FALSE(request_file());
  auto clicked = click_menu_entry(host, service, autostart->id);
  ASSERT_TRUE(clicked.value) << clicked.error;
  std::optional<fs::path> file;
  ASSERT_TRUE(spin_until([&] { return (file = request_file()).has_value(); }, std::chrono::seconds(10)));
  auto text = read_text(*file);
  ASSERT_TRUE(text);
  auto request = nlohmann::json::parse(*text);
  EXPECT_EQ(request["patch"], (nlohmann::json{{"autostart", false}}));
  EXPECT_EQ(request["scope"], "substitute");
  ASSERT_TRUE(request["request_id"].is_string());
  EXPECT_EQ(request["request_id"].get<std::string>().size(), 36u);
  // The client ignores it: the tray says it is waiting for the client.
  EXPECT_TRUE(spin_until([&] { return status_label() == "Korvane: Applying on the next signed check-in"; },
                         std::chrono::seconds(10)))
      << status_label();
}

}  // namespace

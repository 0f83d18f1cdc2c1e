// ctest-label: gui
// The agents panel as the user drives it: the real settings page in the real shell lists what the
// substitute client under the real node reports, the row's Allow switch and the dialog's Allow
// button send the client the exact request line, and the row then shows the client's new list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "app/startup_steps.h"
#include "app/task_runtime.h"
#include "client/client_process.h"
#include "client/line_protocol.h"
#include "context/app_context.h"
#include "platform/linux/linux_processes.h"
#include "process_harness.h"
#include "unit/fake_facilities.h"
#include "util/clock.h"
#include "wiring.h"

// Last: it ends with Xlib, whose macros would break the headers above.
#include "shell_test_support.h"

namespace {

using namespace shell_test;
using nlohmann::json;
namespace kt = korvane::testing;

json agent(const std::string& id, const std::string& label, const std::string& location) {
  return {
      {"id", id},          {"kind", id},     {"label", label}, {"location", location}, {"status", "detected"},
      {"approved", false}, {"custom", false}};
}

// The page's script that reports through the title, once `ready` holds (or after 10 s, so a
// panel that never gets there is seen as it is), what `report` gives as JSON.
std::string report_when(const std::string& prefix, const std::string& ready, const std::string& report) {
  return "(function () { var until = Date.now() + 10000; (function poll() {"
         " if (!(" +
         ready +
         ") && Date.now() < until) return setTimeout(poll, 50);"
         " document.title = '" +
         prefix + "' + JSON.stringify(" + report + "); })(); })();";
}

const std::string rows = "document.querySelectorAll('#agent-list .agent')";
const std::string first_row = rows + "[0]";
const std::string names =
    "Array.from(" + rows + ", function (r) { return r.querySelector('.agent-name').textContent; })";
const std::string row_states =
    "Array.from(" + rows +
    ", function (r) { var s = r.querySelector('.agent-status');"
    " return {allowed: r.querySelector('.agent-approved').checked, badge: s.textContent,"
    " status: s.dataset.status, check_off: r.querySelector('.agent-check').disabled}; })";

json title_value(const std::string& title, const std::string& prefix) {
  if (!title.starts_with(prefix)) return nullptr;
  return json::parse(title.substr(prefix.size()), nullptr, false);
}

// The agents requests the client recorded, without their time.
std::vector<std::string> agents_requests(const std::filesystem::path& record) {
  std::vector<std::string> out;
  std::istringstream in(kt::read_text(record).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (line.find(" agents ") != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

TEST(AgentsPanel, ListsTheClientsAgentsAndAnAllowThroughThePanelReachesTheClient) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  korvane::test::FakeFacilities fakes;
  korvane::platform::LinuxProcesses processes;
  korvane::platform::Platform platform{*shell,      fakes.environment, fakes.tray, fakes.toasts, fakes.screen,
                                       fakes.input, fakes.audio,       processes,  fakes.drives};
  kt::TempDir dir;
  korvane::util::RealClock clock;
  auto context = *korvane::context::build_app_context();
  korvane::app::TaskRuntime tasks{2, 4};
  korvane::app::Shared shared{korvane::app::default_settings(),
                              std::make_shared<korvane::client::UpdateRequestCell>()};
  korvane::ProgramWiring wiring;
  korvane::app::App app(platform, context, shared, clock, tasks, wiring.services());

  const json agents = json::array(
      {agent("codex", "Codex CLI", "/usr/bin/codex"), agent("claude", "Claude Code", "/opt/claude/claude")});
  const auto record = dir.path() / "received.txt";
  kt::write_text(dir.path() / "scenario.json",
                 json{{"record", record.string()}, {"agent_list", agents}, {"agent_state", "setup"}}.dump());
  fakes.environment.set("LOCALAPPDATA", dir.path().string());
  fakes.environment.set("KORVANE_SUBSTITUTE_SCENARIO", (dir.path() / "scenario.json").string());
  korvane::app::register_core_commands(app.commands);
  app.steps.add_commands(app.commands);
  shell->register_invoke_handler([&app](kp::InvokeCall& c) { return korvane::app::invoke_handler(app, c); });
  Recorder rec;
  auto config = korvane::context::shell_config(context);
  for (auto& w : config.windows)
    if (w.label == "settings") {
      w.handlers = recording_handlers(rec, "settings");
      // The panel asks for the list only while its page is on screen.
      w.visible = true;
    }
  ASSERT_TRUE(shell->build(std::move(config)).has_value());
  {
    auto s = shared.lock();
    s->client_record.node_path = kt::node_path();
    s->client_record.client_folder = kt::build_dir() / "client";
    s->client_record.entry_script = kt::client_script();
  }

  std::string binding;
  json listed, dialog, after;
  const int code = run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(rec.wait([](const Seen& s) { return s.finished_loading("/index.html"); }));
    {
      auto s = shared.lock();
      korvane::client::start_client(app, *s);
    }
    ASSERT_TRUE(wait_for(
        [&] {
          auto view = korvane::client::client_agents(shared.lock()->client_record);
          if (!view.is_object()) return false;
          binding = view["binding"];
          return true;
        },
        20s));

    run_js(*shell, "settings", report_when("rows:", rows + ".length > 0", names));
    listed = title_value(rec.wait_title("settings", "rows:"), "rows:");
    ASSERT_EQ(listed, json::array({"Codex CLI", "Claude Code"}));

    // The switch opens the question first and does not move on its own.
    run_js(*shell, "settings",
           first_row + ".querySelector('.agent-approved').click();" +
               report_when("dialog:", "true",
                           "{open: document.getElementById('agent-permission').open,"
                           " question: document.getElementById('agent-question').textContent,"
                           " command: document.getElementById('agent-command').textContent,"
                           " allowed: " +
                               first_row + ".querySelector('.agent-approved').checked}"));
    dialog = title_value(rec.wait_title("settings", "dialog:"), "dialog:");
    ASSERT_EQ(dialog, (json{{"open", true},
                            {"question", "Allow Codex CLI?"},
                            {"command", "/usr/bin/codex"},
                            {"allowed", false}}));

    run_js(*shell, "settings",
           "document.getElementById('agent-allow').click();" +
               report_when(
                   "after:", first_row + ".querySelector('.agent-status').dataset.status !== 'detected'",
                   "{open: document.getElementById('agent-permission').open, rows: " + row_states + "}"));
    after = title_value(rec.wait_title("settings", "after:"), "after:");
  });
  EXPECT_EQ(code, 0);

  // Bound to the list the user saw, its members in byte order.
  EXPECT_EQ(agents_requests(record), std::vector<std::string>{R"(agents {"approved":true,"binding":")" +
                                                              binding + R"(","id":"codex","op":"approve"})"});
  const json detected = {
      {"allowed", false}, {"badge", "Detected"}, {"status", "detected"}, {"check_off", true}};
  const json ready = {{"allowed", true}, {"badge", "Ready"}, {"status", "ready"}, {"check_off", false}};
  EXPECT_EQ(after, (json{{"open", false}, {"rows", json::array({ready, detected})}}));
  {
    auto view = korvane::client::client_agents(shared.lock()->client_record);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["agents"][0]["approved"], true);
    EXPECT_EQ(view["agents"][1]["approved"], false);
  }
  {
    auto s = shared.lock();
    korvane::app::begin_quitting(app, *s);
    if (s->client_record.process) (void)s->client_record.process->kill();
  }
  app.threads.join_all();
  tasks.join();
  EXPECT_FALSE(kt::read_text(dir.path() / "korvane" / "substitute-violations.txt"));
}

}  // namespace

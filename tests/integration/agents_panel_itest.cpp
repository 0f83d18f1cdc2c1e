// ctest-label: gui
// The agents panel's road end to end: the real settings page in the real shell lists what the
// substitute client under the real node reports; an Allow, clicked through the panel or invoked
// through the bridge, reaches the client as the exact request line, and the client's new list
// comes back to the page.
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

// The program's commands and the real settings window, with the substitute client given
// `scenario` (its requests recorded); `start_client` starts it and waits for its first list.
struct SettingsWithClient {
  std::unique_ptr<LinuxShell> shell = make_shell();
  korvane::test::FakeFacilities fakes;
  korvane::platform::linux_layer::LinuxProcesses processes;
  korvane::platform::Platform platform{*shell,      fakes.environment, fakes.tray, fakes.toasts, fakes.screen,
                                       fakes.input, fakes.audio,       processes,  fakes.drives, fakes.files};
  kt::TempDir dir;
  korvane::util::RealClock clock;
  korvane::context::AppContext context = *korvane::context::build_app_context();
  korvane::app::TaskRuntime tasks{2, 4};
  korvane::app::Shared shared{korvane::app::default_settings(),
                              std::make_shared<korvane::client::UpdateRequestCell>()};
  korvane::ProgramWiring wiring;
  korvane::app::App app{platform, context, shared, clock, tasks, wiring.services()};
  Recorder rec;
  std::filesystem::path record = dir.path() / "received.txt";

  // `visible`: the panel asks for its list only while the page is on screen.
  bool build(json scenario, bool visible) {
    scenario["record"] = record.string();
    kt::write_text(dir.path() / "scenario.json", scenario.dump());
    fakes.environment.set("LOCALAPPDATA", dir.path().string());
    fakes.environment.set("KORVANE_SUBSTITUTE_SCENARIO", (dir.path() / "scenario.json").string());
    korvane::app::register_core_commands(app.commands);
    app.steps.add_commands(app.commands);
    shell->register_invoke_handler(
        [this](kp::InvokeCall& c) { return korvane::app::invoke_handler(app, c); });
    auto config = korvane::context::shell_config(context);
    for (auto& w : config.windows)
      if (w.label == "settings") {
        w.handlers = recording_handlers(rec, "settings");
        w.visible = visible;
      }
    if (!shell->build(std::move(config))) return false;
    auto s = shared.lock();
    s->client_record.node_path = kt::node_path();
    s->client_record.client_folder = kt::build_dir() / "client";
    s->client_record.entry_script = kt::client_script();
    return true;
  }

  // On the driver thread, once the page has loaded: the binding of the client's first list.
  std::optional<std::string> start_client() {
    if (!rec.wait([](const Seen& s) { return s.finished_loading("/index.html"); })) return std::nullopt;
    korvane::client::start_client(app, *shared.lock());
    std::optional<std::string> binding;
    wait_for(
        [&] {
          auto view = korvane::client::client_agents(shared.lock()->client_record);
          if (!view.is_object()) return false;
          binding = view["binding"];
          return true;
        },
        20s);
    return binding;
  }

  // Ends the client and the threads; the client must have seen nothing against its protocol.
  void finish() {
    {
      auto s = shared.lock();
      korvane::app::begin_quitting(app, *s);
      if (s->client_record.process) (void)s->client_record.process->kill();
    }
    app.threads.join_all();
    tasks.join();
    EXPECT_FALSE(kt::read_text(dir.path() / "korvane" / "substitute-violations.txt"));
  }
};

std::string approve_line(const std::string& binding) {
  return R"(agents {"approved":true,"binding":")" + binding + R"(","id":"codex","op":"approve"})";
}

TEST(AgentsPanel, ListsTheClientsAgentsAndAnAllowThroughThePanelReachesTheClient) {
  SettingsWithClient r;
  ASSERT_TRUE(r.shell);
  const json agents = json::array(
      {agent("codex", "Codex CLI", "/usr/bin/codex"), agent("claude", "Claude Code", "/opt/claude/claude")});
  ASSERT_TRUE(r.build({{"agent_list", agents}, {"agent_state", "setup"}}, true));
  auto& shell = r.shell;
  auto& rec = r.rec;

  std::string binding;
  json listed, dialog, after;
  const int code = run_with_driver(*shell, rec, [&] {
    auto first = r.start_client();
    ASSERT_TRUE(first);
    binding = *first;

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
  EXPECT_EQ(agents_requests(r.record), std::vector<std::string>{approve_line(binding)});
  const json detected = {
      {"allowed", false}, {"badge", "Detected"}, {"status", "detected"}, {"check_off", true}};
  const json ready = {{"allowed", true}, {"badge", "Ready"}, {"status", "ready"}, {"check_off", false}};
  EXPECT_EQ(after, (json{{"open", false}, {"rows", json::array({ready, detected})}}));
  {
    auto view = korvane::client::client_agents(r.shared.lock()->client_record);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["agents"][0]["approved"], true);
    EXPECT_EQ(view["agents"][1]["approved"], false);
  }
  r.finish();
}

// The same road without the panel: what the page's bridge promise settles with.
TEST(AgentsPanel, AnAllowThroughTheBridgeSettlesWithTheClientsNewList) {
  SettingsWithClient r;
  ASSERT_TRUE(r.shell);
  ASSERT_TRUE(r.build({{"agent_list", json::array({agent("codex", "Codex CLI", "/usr/bin/codex")})}}, false));
  std::string binding;
  const int code = run_with_driver(*r.shell, r.rec, [&] {
    auto first = r.start_client();
    ASSERT_TRUE(first);
    binding = *first;
    // Its members in another order than the client must get them.
    const json allow = {{"op", "approve"}, {"id", "codex"}, {"approved", true}, {"binding", binding}};
    run_js(*r.shell, "settings",
           "window.__KORVANE_BRIDGE__.core.invoke('agent_action', {request: JSON.parse('" + allow.dump() +
               "')}).then(function (v) { document.title = 'ok:' + v.agents[0].approved + ':' + v.binding; },"
               " function (e) { document.title = 'err:' + e; });");
    EXPECT_EQ(r.rec.wait_title("settings", "ok:"), "ok:true:" + binding);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(agents_requests(r.record), std::vector<std::string>{approve_line(binding)});
  r.finish();
}

}  // namespace

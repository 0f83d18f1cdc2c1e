// ctest-label: gui
// The agents panel's road end to end: the embedded settings page in the real shell invokes
// agent_action through the bridge, the command layer checks and relays it, the substitute client
// under the real node receives the exact request line and reports its new list, and the page's
// promise settles with that list.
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

// The lambda given to run_with_driver acts on the driver thread while the shell runs: it starts
// the client, polls until the first list gives a binding, has the page invoke the command and
// reads the outcome from the window title. Afterwards the client's own record shows what was
// really sent.
TEST(AgentBridge, AnAllowFromTheSettingsPageReachesTheClientAndTheNewListComesBack) {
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
  // Declared after everything its constructor is given, so it is destroyed before all of that.
  korvane::app::App app(platform, context, shared, clock, tasks, wiring.services());

  const json codex = {
      {"id", "codex"},        {"kind", "codex"},   {"label", "Codex CLI"}, {"location", "/usr/bin/codex"},
      {"status", "detected"}, {"approved", false}, {"custom", false}};
  const auto record = dir.path() / "received.txt";
  kt::write_text(dir.path() / "scenario.json",
                 json{{"record", record.string()}, {"agent_list", json::array({codex})}}.dump());
  // The temporary folder serves as the program's data folder, which is why the last check looks
  // for the violations file under it.
  fakes.environment.set("LOCALAPPDATA", dir.path().string());
  fakes.environment.set("KORVANE_SUBSTITUTE_SCENARIO", (dir.path() / "scenario.json").string());
  korvane::app::register_core_commands(app.commands);
  app.steps.add_commands(app.commands);
  shell->register_invoke_handler([&app](kp::InvokeCall& c) { return korvane::app::invoke_handler(app, c); });
  Recorder rec;
  auto config = korvane::context::shell_config(context);
  for (auto& w : config.windows)
    if (w.label == "settings") w.handlers = recording_handlers(rec, "settings");
  ASSERT_TRUE(shell->build(std::move(config)).has_value());
  {
    auto s = shared.lock();
    s->client_record.node_path = kt::node_path();
    s->client_record.client_folder = kt::build_dir() / "client";
    s->client_record.entry_script = kt::client_script();
  }

  std::string binding;
  const int code = run_with_driver(*shell, rec, [&] {
    // A failing ASSERT leaves only this lambda, not the test, so the shutdown further down still
    // runs.
    ASSERT_TRUE(rec.wait([](const Seen& s) { return s.finished_loading("/index.html"); }));
    {
      auto s = shared.lock();
      korvane::client::start_client(app, *s);
    }
    ASSERT_TRUE(wait_for(
        [&] {
          // The lock is a temporary, taken and released on each attempt, so the client's list can
          // be stored between polls. Until there is one, the view is not an object.
          auto view = korvane::client::client_agents(shared.lock()->client_record);
          if (!view.is_object()) return false;
          binding = view["binding"];
          return true;
        },
        20s));
    // As the panel writes it: its own order of members; the client must get them in byte order.
    const json allow = {{"op", "approve"}, {"id", "codex"}, {"approved", true}, {"binding", binding}};
    // The request is pasted into a single-quoted JavaScript string, so its values must hold no
    // single quote or backslash. Both ways the promise can settle set the title, which carries the
    // result out of the page.
    run_js(*shell, "settings",
           "window.__KORVANE_BRIDGE__.core.invoke('agent_action', {request: JSON.parse('" + allow.dump() +
               "')}).then(function (v) { document.title = 'ok:' + v.agents[0].approved + ':' + v.binding; },"
               " function (e) { document.title = 'err:' + e; });");
    const std::string title = rec.wait_title("settings", "ok:");
    // The binding comes back unchanged, because approving alters an agent but not which agents the
    // list holds.
    EXPECT_EQ(title, "ok:true:" + binding);
  });
  EXPECT_EQ(code, 0);

  std::vector<std::string> requests;
  // A missing record reads as empty text, which gives no requests and a plain mismatch below. Each
  // recorded line starts with a time, so only what follows its first space is compared.
  std::istringstream in(kt::read_text(record).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (line.find(" agents ") != std::string::npos) requests.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(requests, std::vector<std::string>{R"(agents {"approved":true,"binding":")" + binding +
                                               R"(","id":"codex","op":"approve"})"});
  {
    // The lock is released at the end of this block, before the joins, so a thread that still
    // needs the shared state can get it and finish.
    auto s = shared.lock();
    korvane::app::begin_quitting(app, *s);
    if (s->client_record.process) (void)s->client_record.process->kill();
  }
  app.threads.join_all();
  tasks.join();
  EXPECT_FALSE(kt::read_text(dir.path() / "korvane" / "substitute-violations.txt"));
}

}  // namespace

#include "app/run.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "app/app.h"
#include "app/data_folder.h"
#include "app/settings.h"
#include "app/startup_steps.h"
#include "app/task_runtime.h"
#include "client/client_control.h"
#include "context/app_context.h"
#include "context/identity.h"
#include "update/update_state.h"
#include "util/clock.h"
#include "util/thread.h"

namespace korvane::app {

namespace {
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
constexpr auto first_update_check_delay = std::chrono::seconds(45);
constexpr auto reopen_delay = std::chrono::seconds(10);
constexpr auto reopen_deadline = std::chrono::seconds(8);
}  // namespace

bool has_hidden_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

std::string reopen_request_text(std::string_view version) {
  return "reopen read " + std::string(version);
}

void reopen_after_update(App& app, const std::string& request) {
  // Quitting ends the wait, and with it the request.
  if (!app.sleep_for(reopen_delay)) return;
  auto s = app.shared.lock();
  // Without a client process once the ten seconds are over, the request is dropped.
  if (!s->client_record.process) return;
  (void)app.client.request(app, *s, request, reopen_deadline);
}

platform::Result<void> setup(App& app, bool hidden) {
  auto& steps = app.steps;
  (void)steps.start_audio_labels(app);

  if (auto tray = steps.build_tray(app); !tray)
    return platform::fail("the tray could not be built: " + tray.error());

  {
    auto s = app.shared.lock();
    auto resources = app.platform.shell.resource_dir();
    std::filesystem::path res = resources ? *resources : std::filesystem::path();
    auto& record = s->client_record;
    record.node_path = res / "node" / "node";
    record.client_folder = res / "client";
    record.entry_script = record.client_folder / "scripts" / "desktop-presence.mjs";
    // The report goes first: a new client gets its text in the environment.
    steps.report_update_health(app, *s);
    steps.start_client(app, *s);
  }

  const std::string reopen = reopen_request_text(app.context.version);
  std::error_code ec;
  const auto data = data_folder_for_reading(app.platform.environment);
  if (data &&
      std::filesystem::exists(std::filesystem::symlink_status(*data / "desktop-update-reopen.json", ec))) {
    if (!app.threads.start("reopen", [&app, reopen] { reopen_after_update(app, reopen); }))
      return platform::fail("the reopen thread could not be started");
  }

  if (!steps.watch_live_offers(app)) return platform::fail("the live-offer watcher could not be started");
  if (!steps.agent_bar_loop(app)) return platform::fail("the agent-bar watcher could not be started");

  bool ship = app.shared.lock()->settings.ship;
  if (ship) steps.open_ship_window(app);

  if (!hidden) steps.show_settings_window(app);

  if (!steps.supervise_client(app, app.clock.now() + first_update_check_delay))
    return platform::fail("the client supervisor could not be started");
  return {};
}

// True only for an exit request that carries no exit code while the program is not yet quitting.
bool on_run_event(App& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEvent::Kind::exit_requested) return false;
  if (event.exit_code) return false;
  // `quitting` is read without the Shared lock, which a client request may hold for seconds:
  // this runs on the main thread.
  return !app.quitting();
}

namespace {

void end_from_outside(App& app) {
  {
    auto s = app.shared.lock();
    begin_quitting(app, *s);
    if (s->update_in_progress || s->stored_offer) {
      update::cancel_update(*s);
      app.client.invalidate_update_admission(app, *s);
    }
    app.client.end_for_exit(app, *s);
  }
  app.platform.shell.request_exit(0);
}

}  // namespace

void on_termination(App& app) {
  // One ending at a time; a later signal finds the first one under way.
  if (app.ending.exchange(true)) return;
  if (!app.threads.start("ending", [&app] { end_from_outside(app); })) end_from_outside(app);
}

int run(platform::Platform& platform, const std::vector<std::string>& args, util::Clock& clock,
        const Services& services, const context::ContextValues& values) {
  const bool hidden = has_hidden_flag(args);
  AppSettings settings = load_settings(platform.environment);
  auto update_request_cell = std::make_shared<client::UpdateRequestCell>();
  Shared shared(std::move(settings), update_request_cell);

  // The context is built on a thread with a large stack, after the registrations; until then
  // the application handle refers to an empty context.
  context::AppContext context_storage;
  TaskRuntime tasks;
  App app(platform, context_storage, shared, clock, tasks, services);
  register_core_commands(app.commands);
  app.steps.add_commands(app.commands);

  auto& shell = platform.shell;
  if (auto guard = shell.register_single_instance(std::string(context::app_id),
                                                  [&app] { app.steps.on_second_instance(app); });
      !guard) {
    std::fprintf(stderr, "Korvane could not start: %s\n", guard.error().message.c_str());
    return 101;
  }
  shell.register_invoke_handler([&app](platform::InvokeCall& call) { return invoke_handler(app, call); });
  shell.register_window_event_handler(
      [&app](const platform::WindowEvent& event) { return app.steps.on_window_event(app, event); });
  shell.register_termination_handler([&app] { on_termination(app); });
  shell.register_setup([&app, hidden] { return setup(app, hidden); });

  std::optional<std::expected<context::AppContext, std::string>> built;
  if (!util::run_on_thread_with_stack(context_stack_bytes,
                                      [&] { built = context::build_app_context(values); })) {
    std::fprintf(stderr, "Korvane could not start: the context thread could not be created\n");
    return 101;
  }
  if (!built || !*built) {
    std::fprintf(stderr, "the application context failed during creation: %s\n",
                 built && !*built ? built->error().c_str() : "no result");
    return 101;
  }
  context_storage = std::move(**built);

  if (auto ok = shell.build(context::shell_config(context_storage)); !ok) {
    std::fprintf(stderr, "Korvane could not start: %s\n", ok.error().message.c_str());
    return 101;
  }
  int code = shell.run_loop([&app](const platform::RunEvent& event) { return on_run_event(app, event); });

  // The loop has ended: let every background loop see it, then wait for them.
  begin_quitting(app, *app.shared.lock());
  app.threads.join_all();
  tasks.join();
  return code;
}

}  // namespace korvane::app

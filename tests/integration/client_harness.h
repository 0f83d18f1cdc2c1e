#pragma once
// The application with the client module, the real process facility, the node and substitute
// client laid out in the build folder, and every other facility in memory.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "app/startup_steps.h"
#include "app/task_runtime.h"
#include "client/client_commands.h"
#include "client/client_process.h"
#include "client/line_protocol.h"
#include "context/app_context.h"
#include "platform/linux/linux_processes.h"
#include "process_harness.h"
#include "unit/fake_facilities.h"
#include "util/clock.h"
#include "wiring.h"

namespace korvane::testing {

enum class ClockKind { real, manual };

struct ClientHarness : test::FakeFacilities {
  TempDir dir;
  platform::linux_layer::LinuxProcesses processes;
  platform::Platform platform = platform_with(processes);
  util::RealClock real_clock;
  util::ManualClock manual_clock;
  util::Clock& clock;
  context::AppContext context = *context::build_app_context();
  app::TaskRuntime tasks{2, 4};
  app::Shared shared{app::default_settings(), std::make_shared<client::UpdateRequestCell>()};
  // The program's own wiring: start-up steps and services as the program has them.
  ProgramWiring wiring;
  app::App app;

  explicit ClientHarness(ClockKind kind = ClockKind::real)
      : clock(kind == ClockKind::real ? static_cast<util::Clock&>(real_clock) : manual_clock),
        app(platform, context, shared, clock, tasks, wiring.services()) {
    environment.set("LOCALAPPDATA", dir.path().string());
    app::register_core_commands(app.commands);
    app.steps.add_commands(app.commands);
    shell.register_invoke_handler([this](platform::InvokeCall& c) { return app::invoke_handler(app, c); });
    (void)shell.build(context::shell_config(context));
    auto s = shared.lock();
    auto& record = s->client_record;
    record.node_path = node_path();
    record.client_folder = build_dir() / "client";
    record.entry_script = client_script();
  }
  // Ends a client that still runs, with its group, so that its output reader ends too. A client
  // that was sent a line or file of the wrong form fails the test.
  ~ClientHarness() {
    {
      auto s = shared.lock();
      app::begin_quitting(app, *s);
      if (s->client_record.process) (void)s->client_record.process->kill();
    }
    manual_clock.advance(std::chrono::hours(1));
    app.threads.join_all();
    tasks.join();
    if (auto seen = violations())
      ADD_FAILURE() << "the substitute client was sent what the program must not send:\n" << *seen;
  }

  fs::path data() const { return dir.path() / "korvane"; }
  fs::path record_path() const { return dir.path() / "received.txt"; }
  fs::path info_path() const { return dir.path() / "info.json"; }

  // The scenario of every client started from now on; it records what it receives and writes its
  // info file.
  void scenario(nlohmann::json scenario) {
    scenario["record"] = record_path().string();
    scenario["info"] = info_path().string();
    write_text(dir.path() / "scenario.json", scenario.dump());
    environment.set("KORVANE_SUBSTITUTE_SCENARIO", (dir.path() / "scenario.json").string());
  }
  // The lines the clients received so far.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(record_path()).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  nlohmann::json info() const { return nlohmann::json::parse(read_text(info_path()).value_or("null")); }
  std::string log() const { return read_text(data() / "desktop-client.log").value_or("(none)"); }
  // What the clients refused as a violation of the line protocol or a file format, one a line.
  std::optional<std::string> violations() const { return read_text(data() / "substitute-violations.txt"); }

  void start() {
    auto s = shared.lock();
    client::start_client(app, *s);
  }
  uint32_t pid() { return shared.lock()->client_record.process->pid(); }
  bool request(const std::string& command, std::chrono::milliseconds deadline = std::chrono::seconds(8)) {
    auto s = shared.lock();
    return client::client_request(app, s->client_record, command, deadline);
  }
  // Waits until the held client has ended; its status stays with the handle for the supervisor.
  bool exited() {
    return eventually(
        [&] {
          auto s = shared.lock();
          auto status = s->client_record.process->try_wait();
          return status && status->has_value();
        },
        std::chrono::seconds(20));
  }
  // Waits until the started client has written its info file (it does so first thing).
  bool client_ready() {
    return eventually([&] { return info().is_object(); }, std::chrono::seconds(20));
  }

  platform::Responder::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto outcome =
        shell.invoke("settings", name, std::move(args), std::string("korvane://localhost/index.html"));
    platform::fake::FakeShell::wait_answer(*outcome, std::chrono::seconds(30));
    return outcome->answer.value_or(std::unexpected(std::string("no answer")));
  }
};

}  // namespace korvane::testing

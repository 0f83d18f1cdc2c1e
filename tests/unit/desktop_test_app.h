#pragma once
// The test application with the real desktop listening to it, the other subsystems' services
// as doubles (the client's too, unless a test asks for the real one).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_windows.h"
#include "desktop/desktop.h"
#include "test_app.h"

namespace korvane::test {

struct DesktopTestApp : TestApp {
  desktop::Desktop desktop{desktop::DesktopParts{doubles.surfaces, doubles.surfaces, doubles.surfaces,
                                                 doubles.agents, doubles.live}};
  ClientDouble& client = doubles.client;
  CallLog& calls = doubles.log;

  explicit DesktopTestApp(ClientServices services = ClientServices::doubled) : TestApp(services) {
    doubles.observer.forward = &desktop;
    desktop::add_desktop_commands(app.commands, desktop);
    shell.register_window_event_handler(
        [this](const platform::WindowEvent& event) { return desktop::on_window_event(app, desktop, event); });
  }
  // Lets every queued task and blocking job finish; no new ones run afterwards.
  void finish_jobs() { tasks.join(); }
  // The events "state" the settings window received.
  std::vector<nlohmann::json> state_events() const {
    std::vector<nlohmann::json> out;
    if (auto w = shell.window("settings"))
      for (const auto& [name, payload] : w->emitted)
        if (name == "state") out.push_back(payload);
    return out;
  }
  std::string portal(const std::string& rest = "") const {
    return "https://" + context.service_host + "/portal" + rest;
  }
};

}  // namespace korvane::test

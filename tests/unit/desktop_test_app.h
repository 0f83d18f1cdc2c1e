#pragma once
// The test application with the desktop installed, and a double of the client calls the tray
// makes, which records each call and answers as scripted.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/install.h"
#include "desktop/windows.h"
#include "test_app.h"

namespace korvane::test {

class ClientDouble {
 public:
  struct TrayCall {
    std::string field;
    nlohmann::json value;
    std::optional<nlohmann::json> presence;
  };

  bool parks = true;  // what stop_client reports
  std::expected<client::PendingTrayRequest, std::string> tray_answer =
      std::unexpected(std::string("not_signed_in"));

  void install(app::App& app) {
    auto& subs = app.subsystems;
    subs.stop_client = [this](app::App&, app::SharedState&, std::optional<std::string_view> word) {
      note("stop_client:" + std::string(word.value_or("")));
      return parks;
    };
    subs.invalidate_update_admission = [this](app::App&, app::SharedState&) {
      note("invalidate_update_admission");
    };
    subs.send_tray_request = [this](app::App&, client::ClientRecord&,
                                    const std::optional<nlohmann::json>& presence, std::string_view field,
                                    const nlohmann::json& value) {
      std::lock_guard lock(mutex_);
      tray_calls_.push_back({std::string(field), value, presence});
      calls_.push_back("send_tray_request");
      return tray_answer;
    };
    subs.restart_client_safely = [this](app::App&) { note("restart_client_safely"); };
    subs.run_update = [this](app::App&, std::optional<std::string> offer, bool forced) {
      note("run_update:" + (offer ? "offer=" + *offer : std::string("no offer")) + (forced ? ",forced" : ""));
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<TrayCall> tray_calls() const {
    std::lock_guard lock(mutex_);
    return tray_calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<TrayCall> tray_calls_;
};

struct DesktopTestApp : TestApp {
  desktop::DesktopParts desktop;

  DesktopTestApp() {
    desktop = desktop::install_desktop(app);
    shell.register_window_event_handler(
        [this](const platform::WindowEvent& event) { return desktop::on_window_event(app, event); });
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

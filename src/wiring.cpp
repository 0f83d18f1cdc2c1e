#include "wiring.h"

#include <future>

#include "app/startup_steps.h"
#include "client/client_commands.h"
#include "client/client_process.h"
#include "client/line_protocol.h"
#include "client/supervisor.h"
#include "desktop/app_windows.h"
#include "desktop/desktop.h"
#include "desktop/live_bar.h"
#include "desktop/popouts.h"
#include "desktop/ship_window.h"
#include "live/live_session.h"
#include "live/relay_link.h"
#include "update/https_update_facility.h"
#include "update/update_flow.h"
#include "update/update_state.h"
#include "update/updater.h"

namespace korvane {

namespace {

// The subsystems that this build does not have yet, each answering as the program does
// without it: portal pages get no audio script and there is no agent bar.
class NotInThisBuild final : public desktop::PageAudio, public desktop::AgentControl {
 public:
  void stop(app::App&) override {}
  std::string page_script(app::App&) override { return {}; }
  void route(app::App&, const std::string&) override {}
};

class Steps final : public app::StartupSteps {
 public:
  Steps(desktop::Desktop& desktop, desktop::ShipWindow& ship, update::Updater& updater,
        live::LiveService& live)
      : desktop_(desktop), ship_(ship), updater_(updater), live_(live) {}

  void add_commands(app::CommandBodies& bodies) override {
    client::add_client_commands(bodies);
    desktop::add_desktop_commands(bodies, desktop_);
    desktop::add_ship_commands(bodies, ship_);
    update::add_update_commands(bodies, updater_);
    live::add_live_commands(bodies, live_);
  }
  // Audio routing is not in this build: there is no thread to start.
  bool start_audio_labels(app::App&) override { return false; }
  std::expected<void, std::string> build_tray(app::App& app) override {
    return desktop::build_tray(app, desktop_);
  }
  void report_update_health(app::App& app, app::SharedState& s) override {
    client::report_update_health(app, s);
  }
  void start_client(app::App& app, app::SharedState& s) override { client::start_client(app, s); }
  bool watch_live_offers(app::App& app) override {
    return app.threads.start("live", [&app, &live = live_] { live::watch_live_offers(app, live.parts()); });
  }
  // The agent bar is not in this build: nothing to watch.
  bool agent_bar_loop(app::App&) override { return true; }
  void open_ship_window(app::App& app) override { ship_.open(app); }
  void show_settings_window(app::App& app) override { desktop::show_settings_window(app); }
  bool supervise_client(app::App& app, util::MonoTime first_check_due) override {
    return app.threads.start("supervisor",
                             [&app, first_check_due] { client::supervise_client(app, first_check_due); });
  }
  void on_second_instance(app::App& app) override { desktop::on_second_instance(app); }
  bool on_window_event(app::App& app, const platform::WindowEvent& event) override {
    return desktop::on_window_event(app, desktop_, event);
  }

 private:
  desktop::Desktop& desktop_;
  desktop::ShipWindow& ship_;
  update::Updater& updater_;
  live::LiveService& live_;
};

}  // namespace

struct ProgramWiring::Parts {
  NotInThisBuild absent;
  client::ClientService client;
  update::HttpsUpdateFacility update_facility;
  update::UpdateFlow updater{update_facility};
  live::WebSocketDialer relay_dialer;
  desktop::LiveBarWindow live_bar;
  live::LiveService live{live::LiveParts{relay_dialer, live_bar}};
  desktop::ShipWindow ship;
  desktop::PopoutViewers popouts;
  desktop::Desktop desktop{desktop::DesktopParts{ship, popouts, absent, absent, live}};
  Steps steps{desktop, ship, updater, live};
};

ProgramWiring::ProgramWiring() : parts_(std::make_unique<Parts>()) {
  parts_->ship.connect(parts_->desktop, nullptr);
  parts_->popouts.connect(parts_->desktop);
}
ProgramWiring::~ProgramWiring() = default;

app::Services ProgramWiring::services() {
  return app::Services{parts_->steps, parts_->desktop, parts_->client, parts_->updater};
}

}  // namespace korvane

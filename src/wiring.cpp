#include "wiring.h"

#include <future>

#include "app/agent_commands.h"
#include "app/startup_steps.h"
#include "client/client_commands.h"
#include "client/client_process.h"
#include "client/line_protocol.h"
#include "client/supervisor.h"
#include "desktop/agent_bar.h"
#include "desktop/app_windows.h"
#include "desktop/audio_labels.h"
#include "desktop/audio_route.h"
#include "desktop/desktop.h"
#include "desktop/live_bar.h"
#include "desktop/popouts.h"
#include "desktop/ship_window.h"
#include "desktop/toasts.h"
#include "live/live_session.h"
#include "live/relay_link.h"
#include "update/https_update_facility.h"
#include "update/update_flow.h"
#include "update/update_state.h"
#include "update/updater.h"

namespace korvane {

namespace {

class Steps final : public app::StartupSteps {
 public:
  Steps(desktop::Desktop& desktop, desktop::ShipWindow& ship, update::Updater& updater,
        live::LiveService& live, desktop::AgentBar& agent_bar, desktop::PortalAudio& audio)
      : desktop_(desktop),
        ship_(ship),
        updater_(updater),
        live_(live),
        agent_bar_(agent_bar),
        audio_(audio) {}

  void add_commands(app::CommandBodies& bodies) override {
    client::add_client_commands(bodies);
    desktop::add_desktop_commands(bodies, desktop_);
    desktop::add_ship_commands(bodies, ship_);
    update::add_update_commands(bodies, updater_);
    live::add_live_commands(bodies, live_);
    app::add_agent_commands(bodies);
    desktop::add_agent_bar_commands(bodies, agent_bar_);
    desktop::add_audio_commands(bodies, audio_);
  }
  bool start_audio_labels(app::App& app) override {
    return app.threads.start("audio-labels",
                             [&app, &audio = audio_] { desktop::label_webview_audio_sessions(app, audio); });
  }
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
  bool agent_bar_loop(app::App& app) override {
    return app.threads.start("agent-bar", [&app, &bar = agent_bar_] { bar.watch(app); });
  }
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
  desktop::AgentBar& agent_bar_;
  desktop::PortalAudio& audio_;
};

}  // namespace

struct ProgramWiring::Parts {
  client::ClientService client;
  update::HttpsUpdateFacility update_facility;
  update::UpdateFlow updater{update_facility};
  live::WebSocketDialer relay_dialer;
  desktop::LiveBarWindow live_bar;
  live::LiveService live{live::LiveParts{relay_dialer, live_bar}};
  desktop::AgentBar agent_bar;
  desktop::PortalAudio audio;
  desktop::ShipWindow ship;
  desktop::ShipToastRelay ship_toasts;
  desktop::PopoutViewers popouts;
  desktop::Desktop desktop{desktop::DesktopParts{ship, popouts, audio, agent_bar, live}};
  Steps steps{desktop, ship, updater, live, agent_bar, audio};
};

ProgramWiring::ProgramWiring() : parts_(std::make_unique<Parts>()) {
  parts_->ship.connect(parts_->desktop, &parts_->ship_toasts);
  parts_->popouts.connect(parts_->desktop);
}
ProgramWiring::~ProgramWiring() = default;

app::Services ProgramWiring::services() {
  return app::Services{parts_->steps, parts_->desktop, parts_->client, parts_->updater};
}

}  // namespace korvane

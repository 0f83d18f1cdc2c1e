// The client's command bodies and services.
#include "client/client_commands.h"

#include "app/app.h"
#include "app/commands.h"
#include "app/settings_change.h"
#include "app/state_observer.h"
#include "app/state_snapshot.h"
#include "client/client_process.h"
#include "client/line_protocol.h"
#include "client/supervisor.h"
#include "client/tray_request.h"
#include "client/update_admission.h"
#include "live/live_gate.h"
#include "update/update_state.h"

namespace korvane::client {

namespace {

using app::CommandAnswer;

// Runs the check and the request under one hold of the Shared lock, then answers with a fresh
// snapshot. A missing "field" or "value", or a field that is not a string, throws before the lock
// is taken.
CommandAnswer set_privacy(app::App& app, const nlohmann::json& args, const app::Caller&) {
  const auto& field = args.at("field").get_ref<const std::string&>();
  const nlohmann::json& value = args.at("value");
  {
    // One hold covers both the check and the request, so `live_active` and the pending request
    // cannot change between them.
    auto s = app.shared.lock();
    // A stills pause cannot be changed while a session runs or a narrowing change is on its way.
    if (field == "stills_paused_until" &&
        (s->live_active || (s->pending_tray_request && live::is_restrictive(*s->pending_tray_request))))
      return std::unexpected(std::string("privacy_unavailable"));
    // On failure the error word becomes the answer, and the observer is not told of a change.
    if (auto sent = request_privacy_change(app, *s, field, value); !sent)
      return std::unexpected(sent.error());
  }
  // The inner scope has ended, so this function no longer holds Shared here.
  app.observer.state_changed(app);
  return app::state_snapshot(app);
}

CommandAnswer set_auto_update(app::App& app, const nlohmann::json& args, const app::Caller&) {
  const bool on = args.at("on").get<bool>();
  {
    auto s = app.shared.lock();
    // A failed settings change returns before the update is touched, so a running update goes on.
    if (auto changed = app::change_settings(app, *s, [&](app::AppSettings& a) { a.auto_update = on; });
        !changed)
      return std::unexpected(changed.error());
    // Only switching off ends an update under way; switching on just stores the setting.
    if (!on) {
      update::cancel_update(*s);
      s->install_deadline.reset();
      // May wait up to 8 s on the client with Shared held.
      invalidate_update_admission(app, *s);
    }
    // Comes after the cancellation so that the report is built from the resulting state; an
    // unchanged text is not sent again.
    report_update_health(app, *s);
  }
  return app::state_snapshot(app);
}

CommandAnswer restart_client(app::App& app, const nlohmann::json&, const app::Caller&) {
  restart_client_safely(app);
  return app::state_snapshot(app);
}

}  // namespace

void add_client_commands(app::CommandBodies& bodies) {
  bodies.add("set_privacy", set_privacy);
  bodies.add("set_auto_update", set_auto_update);
  bodies.add("restart_client", restart_client);
}

// True only for the matching reply: request 7 needs exactly "7 ok", and "7 busy" gives false.
bool ClientService::request(app::App& app, app::SharedState& s, std::string_view command,
                            std::chrono::milliseconds deadline) {
  return client_request(app, s.client_record, command, deadline);
}

bool ClientService::stop(app::App& app, app::SharedState& s, std::optional<std::string_view> word) {
  return stop_client(app, s, word);
}

void ClientService::invalidate_update_admission(app::App& app, app::SharedState& s) {
  // The `client::` qualifier is needed: without it the name finds this member, which would call
  // itself without end.
  client::invalidate_update_admission(app, s);
}

std::expected<void, std::string> ClientService::request_privacy_change(app::App& app, app::SharedState& s,
                                                                       std::string_view field,
                                                                       const nlohmann::json& value) {
  return client::request_privacy_change(app, s, field, value);
}

void ClientService::restart_safely(app::App& app) {
  restart_client_safely(app);
}

void ClientService::end_for_exit(app::App& app, app::SharedState& s) {
  end_client_for_exit(app, s);
}

}  // namespace korvane::client

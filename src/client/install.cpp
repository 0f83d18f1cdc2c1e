// The client's start-up steps and the command bodies that reach the client.
#include "client/install.h"

#include "app/app.h"
#include "app/commands.h"
#include "app/settings_change.h"
#include "app/state_snapshot.h"
#include "client/client_process.h"
#include "client/line_protocol.h"
#include "client/supervisor.h"
#include "client/tray_request.h"
#include "live/live_gate.h"

namespace korvane::client {

namespace {

using app::CommandAnswer;

// Both members must be present in `args` and `field` must be a string, since `at` and `get_ref`
// throw otherwise. `value` is passed on unchecked because its valid form depends on the field,
// which send_tray_request decides.
CommandAnswer set_privacy(app::App& app, const nlohmann::json& args, const app::Caller&) {
  const auto& field = args.at("field").get_ref<const std::string&>();
  const nlohmann::json& value = args.at("value");
  {
    // One lock spans the check, the request and the storing of the pending request, so no other
    // command can slip a change in between.
    auto s = app.shared.lock();
    // A stills pause cannot be changed while a session runs or a narrowing change is on its way.
    if (field == "stills_paused_until" &&
        (s->live_active || (s->pending_tray_request && live::is_restrictive(*s->pending_tray_request))))
      return std::unexpected(std::string("privacy_unavailable"));
    auto presence = app::read_presence(app.platform.environment, s->client_record);
    auto sent = send_tray_request(app, s->client_record, presence, field, value);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // Judged before the next line moves the request away.
    if (live::is_restrictive(*sent)) ++s->live_generation;
    s->pending_tray_request = std::move(*sent);
  }
  // The shared lock was released with the block above, so the hook and the snapshot, which receive
  // only `app`, run without it.
  call_if(app.subsystems.refresh_tray, app);
  return app::state_snapshot(app);
}

CommandAnswer set_auto_update(app::App& app, const nlohmann::json& args, const app::Caller&) {
  const bool on = args.at("on").get<bool>();
  {
    auto s = app.shared.lock();
    // A failed settings change returns before any update state is touched.
    if (auto changed = app::change_settings(app, *s, [&](app::AppSettings& a) { a.auto_update = on; });
        !changed)
      return std::unexpected(changed.error());
    // Clearing the deadline makes the supervisor fall back to its regular check time, where a run
    // starts only if `auto_update` is on. The invalidation may wait up to 8 s for the client, with
    // the lock held.
    if (!on) {
      s->update_cancelled = true;
      s->install_deadline.reset();
      invalidate_update_admission(app, *s);
    }
    report_update_health(app, *s);
  }
  return app::state_snapshot(app);
}

// A refused restart is not an error answer: restart_client_safely records it in `client_notice`,
// and the command still returns a snapshot.
CommandAnswer restart_client(app::App& app, const nlohmann::json&, const app::Caller&) {
  restart_client_safely(app);
  return app::state_snapshot(app);
}

}  // namespace

void install_client(app::App& app) {
  auto& subs = app.subsystems;
  subs.report_update_health = [](app::App& a, app::SharedState& s) { report_update_health(a, s); };
  subs.start_client = [](app::App& a, app::SharedState& s) { start_client(a, s); };
  subs.supervise_client = [](app::App& a, util::MonoTime first_check_due) {
    // The thread keeps a reference to the app, which must therefore outlive it; the due time is
    // copied because the parameter is gone once this hook returns.
    return a.threads.start("supervisor", [&a, first_check_due] { supervise_client(a, first_check_due); });
  };
  subs.send_client_request = [](app::App& a, app::SharedState& s, const std::string& command,
                                std::chrono::milliseconds deadline) {
    return client_request(a, s.client_record, command, deadline);
  };
  subs.stop_client = [](app::App& a, app::SharedState& s, std::optional<std::string_view> word) {
    return stop_client(a, s, word);
  };
  subs.invalidate_update_admission = [](app::App& a, app::SharedState& s) {
    invalidate_update_admission(a, s);
  };
  // Takes the bare record, so storing the pending request and advancing `live_generation` are left
  // to the caller, as set_privacy does above.
  subs.send_tray_request = [](app::App& a, ClientRecord& record,
                              const std::optional<nlohmann::json>& presence, std::string_view field,
                              const nlohmann::json& value) {
    return send_tray_request(a, record, presence, field, value);
  };
  subs.restart_client_safely = [](app::App& a) { restart_client_safely(a); };
  app.commands.add("set_privacy", set_privacy);
  app.commands.add("set_auto_update", set_auto_update);
  app.commands.add("restart_client", restart_client);
}

}  // namespace korvane::client

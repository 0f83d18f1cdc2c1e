/*
 * Keeps the update fields of the shared state consistent while an attempt moves on and when the
 * user changes the channel. Functions given a SharedState rely on the caller's lock; those given
 * the App lock for themselves, and as the lock is not re-entrant they must be called without it.
 * Cancelling only marks the state and requests a stop, and the running attempt ends itself when it
 * notices.
 */
#include "update/update_state.h"

#include "app/app.h"
#include "app/commands.h"
#include "app/settings_change.h"
#include "app/state_observer.h"
#include "app/state_snapshot.h"
#include "app/task_runtime.h"
#include "client/client_control.h"
#include "client/line_protocol.h"
#include "update/updater.h"
#include "util/uuid.h"

namespace korvane::update {

UpdateStateRecord make_record(std::string_view word, std::optional<std::string> version) {
  UpdateStateRecord record;
  record.state = std::string(word);
  // A forced request must name this id, so a fresh one for each such record makes requests for an
  // earlier record stale.
  if (word == "ready" && version) record.offer = util::uuid_v4();
  record.version = std::move(version);
  return record;
}

bool compare_offer(app::SharedState& s, const std::optional<StoredOffer>& offer) {
  // Two absent offers are equal as well, and the deadline then stays.
  if (s.stored_offer == offer) return true;
  s.stored_offer = offer;
  // The deadline belongs to the offer it was armed for; clearing it lets the next "ready" arm a
  // full one.
  s.install_deadline.reset();
  return false;
}

void cancel_update(app::SharedState& s) {
  // The flag is read at the check points, while the stop source reaches a transfer in progress.
  // start_attempt renews both, so a cancel does not carry over to a later attempt.
  s.update_cancelled = true;
  s.update_stop.request_stop();
}

// `forced` stands in only for the automatic-updates setting; quitting, a cancel or a changed
// channel holds back a forced run too.
bool update_may_proceed(const app::SharedState& s, bool forced, std::string_view run_channel) {
  if (s.quitting || s.update_cancelled || s.settings.channel != run_channel) return false;
  return forced || s.settings.auto_update;
}

void set_update_state(app::App& app, std::string_view word, std::optional<std::string> version) {
  {
    auto s = app.shared.lock();
    s->update_record = make_record(word, std::move(version));
    s->download_started = false;
    if (word == "installing" || word == "current") (void)compare_offer(*s, std::nullopt);
    // An armed deadline is not moved: if the same offer becomes "ready" again after 100 seconds,
    // 800 of the 900 remain.
    if (word == "ready" && !s->quitting && !s->update_cancelled && s->settings.auto_update &&
        !s->install_deadline)
      s->install_deadline = app.clock.now() + install_deadline_delay;
    client::report_update_health(app, *s);
  }
  // Runs after the guard's scope has ended, so an observer that locks Shared does not deadlock.
  app.observer.state_changed(app);
}

namespace {

using app::CommandAnswer;

bool is_channel(std::string_view channel) {
  return channel == "release" || channel == "beta" || channel == "alpha";
}

CommandAnswer set_channel(app::App& app, const nlohmann::json& args, const app::Caller&) {
  const auto& channel = args.at("channel").get_ref<const std::string&>();
  if (!is_channel(channel)) return std::unexpected(std::string("unknown_channel"));
  {
    auto s = app.shared.lock();
    // Must be read before the save, which overwrites the channel it compares with.
    const bool changed = s->settings.channel != channel;
    // The change is written first; only a stored channel sets off the rest.
    auto saved = app::change_settings(app, *s, [&](app::AppSettings& a) { a.channel = channel; });
    if (!saved) return std::unexpected(saved.error());
    if (changed) {
      cancel_update(*s);
      // Without a channel, start_attempt refuses to install an offer left from the old one, and a
      // check still running does not store its time.
      s->update_channel.reset();
      s->checked_ms.reset();
      app.client.invalidate_update_admission(app, *s);
    }
    client::report_update_health(app, *s);
  }
  return app::state_snapshot(app);
}

CommandAnswer delay_update(app::App& app, const nlohmann::json&, const app::Caller&) {
  // No countdown is ever shown, so there is nothing to delay; the lock is taken all the same, as
  // a later countdown's delay would take it.
  (void)app.shared.lock();
  return nullptr;
}

}  // namespace

void add_update_commands(app::CommandBodies& bodies, Updater& updater) {
  bodies.add("set_channel", set_channel);
  bodies.add("delay_update", delay_update);
  // The body holds `updater` by reference, so it must outlive the registered commands.
  bodies.add("check_update",
             [&updater](app::App& app, const nlohmann::json& args, const app::Caller&) -> CommandAnswer {
               const auto& offer = args.at("offer");
               std::optional<std::string> id;
               // An offer that is not text leaves `id` empty, and the forced run then starts only
               // if no offer is shown.
               if (offer.is_string()) id = offer.get<std::string>();
               // A worker stands in for this one while it waits, so the run always finds a thread.
               app.tasks.wait(updater.run(app, std::move(id), true));
               return app::state_snapshot(app);
             });
}

}  // namespace korvane::update

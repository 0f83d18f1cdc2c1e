#include "update/update_flow.h"

#include <memory>

#include "app/app.h"
#include "app/state_snapshot.h"
#include "app/task_runtime.h"
#include "client/handoff_requests.h"
#include "context/app_context.h"
#include "update/handoff.h"
#include "update/update_rules.h"
#include "update/update_state.h"
#include "util/log.h"

namespace korvane::update {

namespace {

constexpr util::Logger log("update");

// Ends an attempt on every path out of it: the client's holds go and update_in_progress clears.
class AttemptEnd {
 public:
  explicit AttemptEnd(app::App& app) : app_(app) {}
  ~AttemptEnd() { client::release_client_holds(app_); }
  AttemptEnd(const AttemptEnd&) = delete;
  AttemptEnd& operator=(const AttemptEnd&) = delete;

 private:
  app::App& app_;
};

// Sets the run's promise when the task ends, however it ends.
class RunEnded {
 public:
  explicit RunEnded(std::shared_ptr<std::promise<void>> done) : done_(std::move(done)) {}
  ~RunEnded() { done_->set_value(); }
  RunEnded(const RunEnded&) = delete;
  RunEnded& operator=(const RunEnded&) = delete;

 private:
  std::shared_ptr<std::promise<void>> done_;
};

std::optional<std::string> shown_offer(const app::SharedState& s) {
  const auto view = app::update_view(s);
  const auto& offer = view["offer"];
  if (offer.is_string()) return offer.get<std::string>();
  return std::nullopt;
}

struct Started {
  std::string run_channel;
  std::optional<std::string> target_version;
  std::stop_source cancel;  // requested by cancel_update
};

// The start rules, with Shared locked: the attempt's values, or nothing when no attempt starts.
std::optional<Started> start_attempt(app::SharedState& s, const std::optional<std::string>& offer,
                                     bool forced) {
  if (s.quitting) return std::nullopt;
  if (!forced) {
    if (!s.settings.auto_update || s.update_in_progress) return std::nullopt;
  } else {
    // The user's request names the offer on screen; a stale one does nothing.
    if (offer != shown_offer(s)) return std::nullopt;
    if (s.update_in_progress) {
      // A request to install the offer that a waiting attempt holds makes it go on at once.
      if (offer && s.ready_waiting && !s.update_cancelled && s.update_record.state == "ready" &&
          s.update_channel == s.settings.channel && s.update_record.offer == offer)
        s.install_now_requested = true;
      return std::nullopt;
    }
  }
  Started started;
  if (offer) {
    if (s.update_record.state != "ready" || !s.update_channel || *s.update_channel != s.settings.channel)
      return std::nullopt;
    started.target_version = s.update_record.version;
  }
  s.update_in_progress = true;
  s.update_cancelled = false;
  s.update_stop = std::stop_source();
  started.cancel = s.update_stop;
  s.client_notice.reset();
  s.update_channel = s.settings.channel;
  started.run_channel = s.settings.channel;
  return started;
}

struct Checked {
  // The offer to download: its URL text is its own serialization, so it is fetched as checked.
  std::optional<OfferedUpdate> best;
  std::optional<context::SemanticVersion> best_version;
  bool current = false;  // the run's own channel reported the running version
};

Checked check_candidates(app::App& app, UpdateFacility& facility, const std::string& run_channel) {
  Checked out;
  for (const auto& candidate : candidate_channels(run_channel)) {
    auto offered = facility.check(app, manifest_url(app.context.service_host, candidate), app.context.version,
                                  app.quit.get_token());
    if (!offered) {
      log.debug("the " + candidate + " manifest: " + offered.error());
      continue;
    }
    if (!*offered) {
      if (candidate == run_channel) out.current = true;
      continue;
    }
    auto accepted = acceptable_version(**offered, candidate, app.context.service_host);
    if (!accepted) {
      log.debug("the " + candidate + " offer " + (*offered)->version + " is not acceptable");
      continue;
    }
    if (compare_versions(out.best_version, *accepted)) {
      out.best_version = std::move(*accepted);
      out.best = std::move(**offered);
    }
  }
  return out;
}

}  // namespace

std::shared_future<void> UpdateFlow::run(app::App& app, std::optional<std::string> offer, bool forced) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  // The app and the facility are captured by reference and must outlive the task; the promise is
  // shared with it.
  app.tasks.spawn([&app, &facility = facility_, offer = std::move(offer), forced, done] {
    RunEnded signal(done);
    run_update(app, facility, offer, forced);
  });
  return ended;
}

void run_update(app::App& app, UpdateFacility& facility, std::optional<std::string> offer, bool forced) {
  std::optional<Started> started;
  {
    auto s = app.shared.lock();
    started = start_attempt(*s, offer, forced);
  }
  if (!started) return;
  AttemptEnd end(app);
  const std::string& run_channel = started->run_channel;
  set_update_state(app, "checking", std::nullopt);

  Checked checked = check_candidates(app, facility, run_channel);
  {
    auto s = app.shared.lock();
    if (s->update_channel == run_channel) s->checked_ms = app.clock.now_ms();
  }
  if (!checked.best) {
    set_update_state(app, checked.current ? "current" : "failed", std::nullopt);
    return;
  }
  const OfferedUpdate best = std::move(*checked.best);
  set_update_state(app, "downloading", best.version);

  std::expected<DownloadedInstaller, std::string> installer;
  {
    // Quitting ends the transfer too; a cancel or quit that came before this point ends it at once.
    std::stop_callback on_quit(app.quit.get_token(),
                               [cancel = started->cancel]() mutable { cancel.request_stop(); });
    installer = facility.download(app, best, started->cancel.get_token());
  }
  if (!installer) {
    log.debug("the download of " + best.version + ": " + installer.error());
    // Stopped by a cancel or by quitting, the attempt abandons as at any check point: the
    // update stays "ready", and a later attempt downloads it again.
    set_update_state(app, started->cancel.stop_requested() ? "ready" : "failed", best.version);
    return;
  }
  // A broken offer ends here, before any step of the hand-off has asked or stopped the client.
  if (auto verified = facility.verify(app, *installer, best, installer_file_name(*checked.best_version));
      !verified) {
    log.warning("the installer of " + best.version + " is refused: " + verified.error());
    set_update_state(app, "failed", best.version);
    return;
  }
  bool proceed = false;
  bool unchanged = false;
  {
    auto s = app.shared.lock();
    proceed = update_may_proceed(*s, forced, run_channel);
    unchanged = compare_offer(*s, StoredOffer{run_channel, best.version, best.signature});
  }
  const auto& target = started->target_version;
  if (proceed && (!target || (*target == best.version && unchanged))) {
    hand_off(app, facility, HandOff::begin(app, run_channel, forced, target, best, *installer));
    return;
  }
  set_update_state(app, "ready", best.version);
}

}  // namespace korvane::update

#include "client/supervisor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/shared.h"
#include "app/state_observer.h"
#include "client/client_process.h"
#include "update/updater.h"
#include "util/log.h"

namespace korvane::client {

namespace {

constexpr util::Logger log("supervisor");

using std::chrono::seconds;

// Looks at a held process: counts and releases it when it has ended, resets the back-off when it
// has run long enough since the last exit. A run whose stdin had to be closed can never be
// talked to again, so it is ended and counted like an exit.
void watch_process(app::App& app, ClientRecord& record, util::MonoTime now) {
  auto status = record.process->try_wait();
  const bool running = status && !*status;
  if (running && !record.stdin_closed) {
    if (record.restart_count > 0 && record.exited_at && now - *record.exited_at > backoff_reset_after)
      record.restart_count = 0;
    return;
  }
  if (!status || running) {
    // Unknown state, or a run that cannot be reached: make sure it is gone before a replacement
    // starts beside it.
    util::trace_ignored(log, record.process->kill(), "ending an unreachable client");
    (void)record.process->wait_for(std::chrono::seconds(1));
  }
  if (!(status && *status && **status == 0)) write_client_log(app, log_exited);
  release_client_process(record);
  record.exited_at = now;
  ++record.restart_count;
}

void start_when_due(app::App& app, app::SharedState& s, util::MonoTime now) {
  auto& record = s.client_record;
  if (record.process || record.stopped) return;
  if (record.exited_at) {
    const auto waited = std::chrono::floor<seconds>(now - *record.exited_at);
    if (waited < restart_backoff(record.restart_count)) return;
  }
  start_client(app, s);
}

std::optional<std::string> take_update_request(ClientRecord& record) {
  if (!record.update_request_cell) return std::nullopt;
  std::lock_guard lock(record.update_request_cell->mutex);
  return std::exchange(record.update_request_cell->value, std::nullopt);
}

// Whether a request from the client is taken up now.
bool accept_update_request(app::SharedState& s, const std::string& request, util::MonoTime now) {
  if (s.quitting || !s.settings.auto_update) return false;
  if (s.last_update_request && s.last_update_request->text == request &&
      now - s.last_update_request->accepted_at < duplicate_update_window)
    return false;
  s.last_update_request = update::LastUpdateRequest{request, now};
  s.client_update_requested = true;
  return true;
}

void start_update_run(app::App& app) {
  app.updater.run(app, std::nullopt, false);
}

}  // namespace

std::chrono::seconds restart_backoff(uint32_t restart_count) {
  const uint64_t n = std::max<uint32_t>(restart_count, 1);
  return seconds(std::min<uint64_t>(5 * n, 60));
}

bool Supervisor::pass() {
  auto s = app_.shared.lock();
  if (s->quitting) return false;
  const util::MonoTime now = app_.clock.now();
  auto& record = s->client_record;
  if (record.process) watch_process(app_, record, now);
  start_when_due(app_, *s, now);

  bool run_update = false;
  if (auto request = take_update_request(record); request && accept_update_request(*s, *request, now)) {
    if (!s->update_in_progress) {
      s->install_deadline.reset();
      run_update = true;
    }
  }
  if (!run_update && !s->quitting && !s->update_in_progress) {
    const util::MonoTime due = s->install_deadline.value_or(next_check_);
    if (now >= due) {
      s->install_deadline.reset();
      next_check_ =
          now + (s->settings.channel == "release" ? release_check_interval : prerelease_check_interval);
      run_update = s->settings.auto_update;
    }
  }
  s.unlock();
  if (run_update) start_update_run(app_);
  app_.observer.state_changed(app_);
  return true;
}

void supervise_client(app::App& app, util::MonoTime first_check_due) {
  Supervisor supervisor(app, first_check_due);
  // Quitting ends the sleep; the pass then sees it.
  do {
    (void)app.sleep_for(supervisor_pass_interval);
  } while (supervisor.pass());
}

void restart_client_safely(app::App& app) {
  {
    auto s = app.shared.lock();
    if (!s->update_in_progress && !s->quitting) {
      auto& record = s->client_record;
      if (!record.process || stop_client(app, *s, "park-restart")) {
        record.restart_count = 0;
        record.exited_at.reset();
        start_client(app, *s);
        s->client_notice.reset();
      } else {
        s->client_notice = restart_refused_notice;
      }
    }
  }
  app.observer.state_changed(app);
}

}  // namespace korvane::client

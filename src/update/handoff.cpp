#include "update/handoff.h"

#include <algorithm>

#include "app/app.h"
#include "app/state_observer.h"
#include "app/task_runtime.h"
#include "client/client_process.h"
#include "client/handoff_requests.h"
#include "client/line_protocol.h"
#include "context/semantic_version.h"
#include "platform/shell.h"
#include "update/runtime_sweep.h"
#include "update/update_rules.h"
#include "update/update_state.h"
#include "util/log.h"
#include "util/uuid.h"

namespace korvane::update {

namespace {

using std::chrono::milliseconds;
using Lock = decltype(std::declval<app::Shared&>().lock());

constexpr util::Logger log("handoff");

class Steps {
 public:
  Steps(app::App& app, UpdateFacility& facility, const HandOff& h) : app_(app), facility_(facility), h_(h) {}

  void run() {
    if (!wait_for_work_free()) return abandon();
    announce();
    bool yielded = go_now_ && yield();
    if (yielded) yield_phase_loop();
    if (!park()) return abandon();
    wait_to_park();
    if (!stop()) return abandon();
    if (!sweep()) return abandon();
    install();
  }

 private:
  bool may_proceed(const app::SharedState& s) const {
    return update_may_proceed(s, h_.forced, h_.run_channel);
  }

  // Rounds up and never goes below zero: 0.3 ms left gives 1 ms, so a zero result means that the
  // end has been reached, not that it is near.
  milliseconds left_until(util::MonoTime end) const {
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(end - app_.clock.now()));
  }
  milliseconds time_left() const { return left_until(h_.deadline); }

  // A pause between questions, on the blocking pool and without the lock; false when quitting.
  bool pause(milliseconds d) {
    if (d <= milliseconds(0)) return !app_.quitting();
    return app_.tasks.wait(app::blocking_sleep(app_.tasks, app_.clock, d, app_.quit.get_token()));
  }

  void abandon() { set_update_state(app_, "ready", h_.update.version); }

  // Step 1. False when the attempt may not go on. On success the lock is still held for step 2.
  bool wait_for_work_free() {
    for (;;) {
      auto s = app_.shared.lock();
      const bool proceed = may_proceed(*s);
      if (h_.target_version || !proceed) {
        s->ready_waiting = false;
        go_now_ = true;
        if (!proceed) return false;
        held_ = std::move(s);
        return true;
      }
      if ((s->ready_waiting && s->install_now_requested) || s->client_update_requested) {
        s->ready_waiting = false;
        go_now_ = true;
        held_ = std::move(s);
        return true;
      }
      const bool free = client::send_workfree(app_, s->client_record, h_.offer_id, time_left());
      if (time_left() <= milliseconds(0)) {
        s->ready_waiting = false;
        go_now_ = true;
        held_ = std::move(s);
        return true;
      }
      if (free) {
        s->ready_waiting = false;
        go_now_ = false;
        held_ = std::move(s);
        return true;
      }
      // Busy: the update shows as ready (with an offer id of its own) while the client works.
      if (!s->ready_waiting) {
        s->ready_waiting = true;
        s->update_record = make_record("ready", h_.update.version);
        client::report_update_health(app_, *s);
        s.unlock();
        app_.observer.state_changed(app_);
      } else {
        s.unlock();
      }
      if (!pause(std::min<milliseconds>(time_left(), workfree_pause_cap))) {
        // Quitting: the next round finds that the attempt may not go on.
        continue;
      }
    }
  }

  // Step 2, with the lock of step 1.
  void announce() {
    {
      // Step 1 must have returned true, since held_ is empty otherwise. Moving the lock into this
      // block keeps the decision and the new record under one lock and frees it before the
      // observer is told.
      auto s = std::move(*held_);
      held_.reset();
      s->update_record = make_record("downloading", h_.update.version);
      s->download_started = true;
      client::report_update_health(app_, *s);
      if (s->client_record.process)
        (void)client::client_request(app_, s->client_record, "checkin", checkin_deadline);
    }
    app_.observer.state_changed(app_);
    // Taken after the check-in request, so the time that request used does not shorten the yield
    // phase.
    announced_ = app_.clock.now();
  }

  // Step 3.
  bool yield() {
    auto s = app_.shared.lock();
    if (!may_proceed(*s)) return false;
    return client::send_yield(app_, s->client_record, h_.offer_id);
  }

  // Step 4: the client may keep the program waiting while it answers "yielding", for 20 s at most.
  void yield_phase_loop() {
    const util::MonoTime end = announced_ + yield_phase;
    for (;;) {
      {
        auto s = app_.shared.lock();
        if (!may_proceed(*s) || s->client_record.yield_id != h_.offer_id || app_.clock.now() >= end) return;
        // The answer time is cut to what is left of the phase: 19.6 s after the announcement the
        // client gets 400 ms instead of 1 s.
        const bool ok = client::client_request(app_, s->client_record, "yielding " + h_.offer_id,
                                               std::min<milliseconds>(left_until(end), yielding_cap));
        if (!ok) return;
      }
      const milliseconds left = left_until(end);
      if (left <= milliseconds(0)) return;
      (void)pause(std::min<milliseconds>(left, yielding_cap));
    }
  }

  // Step 5. False when a busy client makes the attempt give up.
  bool park() {
    {
      auto s = app_.shared.lock();
      // The tests run left to right, so with go_now_ set stop_client is not called here and step 7
      // does the stopping.
      parked_ = may_proceed(*s) && !go_now_ && client::stop_client(app_, *s, "park-update");
    }
    if (parked_ || go_now_) return true;
    auto s = app_.shared.lock();
    return client::send_workfree(app_, s->client_record, h_.offer_id, time_left());
  }

  // Step 6.
  void wait_to_park() {
    while (!parked_ && !go_now_ && time_left() > milliseconds(0)) {
      (void)pause(std::min<milliseconds>(time_left(), workfree_pause_cap));
      auto s = app_.shared.lock();
      if (!may_proceed(*s)) return;
      auto& record = s->client_record;
      if (!record.process) continue;
      // The id is set before the request and compared after the answer, so a hold that was changed
      // meanwhile does not count. A failed round starts over after the next pause, until the
      // deadline.
      record.hold_id = h_.offer_id;
      if (!client::client_request(app_, record, "hold " + h_.offer_id, hold_deadline)) continue;
      if (record.hold_id != h_.offer_id) continue;
      if (!client::client_request(app_, record, "quiet " + h_.offer_id, quiet_deadline)) continue;
      parked_ = client::stop_client(app_, *s, "park-update");
    }
  }

  // Step 7. False when the attempt may not go on.
  bool stop() {
    if (parked_) return true;
    auto s = app_.shared.lock();
    auto& record = s->client_record;
    if (!may_proceed(*s)) {
      client::send_unhold(record);
      client::send_unyield(record);
      return false;
    }
    if (client::stop_client(app_, *s, "park-update") || !record.process) return true;
    const bool acknowledged = client::client_request(app_, record, "stop-update", stop_update_deadline);
    const util::MonoTime until = app_.clock.now() + (acknowledged ? stop_update_exit_wait : milliseconds(0));
    bool exited = false;
    for (;;) {
      auto status = record.process->try_wait();
      if (!status) break;
      if (*status) {
        exited = true;
        break;
      }
      if (app_.clock.now() >= until) break;
      app_.clock.sleep_for(exit_poll_interval);
    }
    if (!exited) {
      // The process group ends at once (the signal stands for the exit code 1 of a forced end).
      util::trace_ignored(log, record.process->kill(), "ending the client for the install");
      (void)record.process->wait_for(killed_exit_wait);
    }
    client::release_client_process(record);
    record.stopped = true;
    return true;
  }

  // Step 8. False when the attempt may not go on (the client is started again).
  bool sweep() {
    auto s = app_.shared.lock();
    if (!may_proceed(*s)) {
      // Step 7 has stopped the client by now, so giving up here must start it again unless the
      // program is quitting.
      if (!s->quitting) client::start_client(app_, *s);
      return false;
    }
    runtime_sweep(app_, s->client_record.node_path);
    return true;
  }

  // Steps 9 to 11.
  void install() {
    set_update_state(app_, "installing", h_.update.version);
    const auto version = context::parse_semantic_version(h_.update.version);
    auto launched =
        version ? facility_.verify_and_launch(app_, h_.installer, h_.update, installer_file_name(*version))
                : std::unexpected(std::string("the version is no semantic version"));
    // The installer has run to its end with success: the restart starts what it installed.
    if (launched) {
      app_.platform.shell.restart();
      return;
    }
    log.warning("the installer of " + h_.update.version + " did not succeed: " + launched.error());
    {
      // A program that quits does not start its client again on the way out.
      auto s = app_.shared.lock();
      if (!s->quitting) client::start_client(app_, *s);
    }
    set_update_state(app_, "failed", h_.update.version);
  }

  app::App& app_;
  UpdateFacility& facility_;
  const HandOff& h_;
  bool go_now_ = false;
  bool parked_ = false;
  util::MonoTime announced_{};
  // Filled only between steps 1 and 2; kept longer, it would leave Shared locked during the later
  // steps.
  std::optional<Lock> held_;
};

}  // namespace

HandOff HandOff::begin(app::App& app, std::string run_channel, bool forced, std::optional<std::string> target,
                       OfferedUpdate update, DownloadedInstaller installer) {
  return HandOff{std::move(run_channel),
                 forced,
                 std::move(target),
                 std::move(update),
                 std::move(installer),
                 util::uuid_v4(),
                 app.clock.now() + handoff_deadline_delay};
}

void hand_off(app::App& app, UpdateFacility& facility, const HandOff& handoff) {
  Steps(app, facility, handoff).run();
}

}  // namespace korvane::update

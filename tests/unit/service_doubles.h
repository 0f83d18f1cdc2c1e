#pragma once
// Doubles of the services subsystems offer each other: each records its calls in one shared log
// ("name:detail") and answers as the test sets it up.
#include <pthread.h>

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/startup_steps.h"
#include "app/state_observer.h"
#include "app/state_snapshot.h"
#include "client/client_commands.h"
#include "client/client_control.h"
#include "desktop/app_windows.h"
#include "desktop/surfaces.h"
#include "live/live_control.h"
#include "update/updater.h"

namespace korvane::test {

// The name the calling thread was given (util::set_current_thread_name).
inline std::string current_thread_name() {
  // The buffer starts zeroed, so it is still a terminated, empty string if the lookup writes
  // nothing; the return code is not looked at.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Calls may be noted from several threads at once; their order in the list is the order in which
// they got the mutex. Readers get copies, so a test can walk a result while other threads keep
// noting.
class CallLog {
 public:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls whose text starts with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const {
    // The match is on the start of the text, not on the whole name: "request" also finds
    // "request_privacy_change:...", while "request:" finds only the plain requests. An empty
    // prefix matches every call.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // Takes no lock of its own, because calls() locks the same mutex and a std::mutex must not be
  // locked twice by one thread.
  size_t count(std::string_view prefix) const { return calls(prefix).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The start-up steps: each notes its name; the results and a few actions can be set.
class StepsDouble final : public app::StartupSteps {
 public:
  explicit StepsDouble(CallLog& log) : log_(log) {}

  std::expected<void, std::string> tray = {};
  // The threads that cannot be started, by step name ("audio-labels", "live-offers",
  // "agent-bar", "supervisor").
  std::set<std::string> cannot_start;
  std::function<void(app::App&, app::SharedState&)> on_start_client;
  std::function<void(app::CommandBodies&)> on_add_commands;

  void add_commands(app::CommandBodies& bodies) override {
    if (on_add_commands) on_add_commands(bodies);
  }
  bool start_audio_labels(app::App&) override { return step("audio-labels"); }
  std::expected<void, std::string> build_tray(app::App&) override {
    log_.note("tray");
    return tray;
  }
  void report_update_health(app::App&, app::SharedState& s) override {
    log_.note("report:" + s.client_record.entry_script.string());
  }
  void start_client(app::App& app, app::SharedState& s) override {
    log_.note("client");
    if (on_start_client) on_start_client(app, s);
  }
  bool watch_live_offers(app::App&) override { return step("live-offers"); }
  bool agent_bar_loop(app::App&) override { return step("agent-bar"); }
  void open_ship_window(app::App&) override { log_.note("ship"); }
  void show_settings_window(app::App& app) override {
    log_.note("settings");
    desktop::show_settings_window(app);
  }
  bool supervise_client(app::App& app, util::MonoTime due) override {
    log_.note(
        "supervisor+" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(due - app.clock.now()).count()));
    return !cannot_start.contains("supervisor");
  }
  void on_second_instance(app::App& app) override {
    log_.note("second-instance");
    desktop::on_second_instance(app);
  }
  bool on_window_event(app::App&, const platform::WindowEvent&) override { return false; }

 private:
  bool step(const char* name) {
    log_.note(name);
    return !cannot_start.contains(name);
  }
  CallLog& log_;
};

// Counts the announcements; passes them on to `forward` when one is set.
class ObserverDouble final : public app::StateObserver {
 public:
  app::StateObserver* forward = nullptr;
  std::atomic<int> changes{0};
  // Called on the announcing thread at each state change (set before anything announces).
  std::function<void(app::App&)> on_change;

  void state_changed(app::App& app) override {
    ++changes;
    if (on_change) on_change(app);
    if (forward) forward->state_changed(app);
  }
  void notification_mode_changed(app::App& app, app::NotificationMode mode) override {
    {
      std::lock_guard lock(mutex_);
      modes_.push_back(mode);
    }
    if (forward) forward->notification_mode_changed(app, mode);
  }
  std::vector<app::NotificationMode> modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<app::NotificationMode> modes_;
};

// The client services: records each call and answers as scripted.
class ClientDouble final : public client::ClientControl {
 public:
  struct PrivacyCall {
    std::string field;
    nlohmann::json value;
    std::optional<nlohmann::json> presence;  // what the presence file held at the call
  };

  explicit ClientDouble(CallLog& log) : log_(log) {}

  bool parks = true;       // what stop reports
  bool answers_ok = true;  // what request reports
  // Refuses by default; a test of an accepted change has to assign a success value first.
  std::expected<void, std::string> privacy_answer = std::unexpected(std::string("not_signed_in"));

  bool request(app::App&, app::SharedState&, std::string_view command,
               std::chrono::milliseconds deadline) override {
    // Command and deadline share one entry: "show" with 1500 ms becomes "request:show 1500ms".
    log_.note("request:" + std::string(command) + " " + std::to_string(deadline.count()) + "ms");
    return answers_ok;
  }
  bool stop(app::App&, app::SharedState&, std::optional<std::string_view> word) override {
    // A missing word and an empty one give the same note, "stop_client:".
    log_.note("stop_client:" + std::string(word.value_or("")));
    return parks;
  }
  void invalidate_update_admission(app::App&, app::SharedState&) override {
    log_.note("invalidate_update_admission");
  }
  std::expected<void, std::string> request_privacy_change(app::App& app, app::SharedState& s,
                                                          std::string_view field,
                                                          const nlohmann::json& value) override {
    {
      // The presence file is read before this returns, so a test can check what had been written
      // by the time of the request. The call is stored before it is noted: whoever sees the note
      // in the log also finds the entry in privacy_calls().
      std::lock_guard lock(mutex_);
      privacy_calls_.push_back(
          {std::string(field), value, app::read_presence(app.platform.environment, s.client_record)});
    }
    log_.note("request_privacy_change:" + std::string(field));
    return privacy_answer;
  }
  // Runs inside restart_safely, on its thread (a test may block it there).
  std::function<void()> on_restart;
  void restart_safely(app::App&) override {
    // Noted before the hook runs, so a test can see that the restart has begun while the hook
    // still blocks it.
    log_.note("restart_client_safely");
    if (on_restart) on_restart();
  }
  void end_for_exit(app::App&, app::SharedState&) override { log_.note("end_for_exit"); }

  std::vector<PrivacyCall> privacy_calls() const {
    std::lock_guard lock(mutex_);
    return privacy_calls_;
  }

 private:
  CallLog& log_;
  mutable std::mutex mutex_;
  std::vector<PrivacyCall> privacy_calls_;
};

class UpdaterDouble final : public update::Updater {
 public:
  explicit UpdaterDouble(CallLog& log) : log_(log) {}
  std::shared_future<void> run(app::App&, std::optional<std::string> offer, bool forced) override {
    // An offer "1.2" that is forced gives "run_update:offer=1.2,forced"; without either the note
    // is "run_update:no offer".
    log_.note("run_update:" + (offer ? "offer=" + *offer : std::string("no offer")) +
              (forced ? ",forced" : ""));
    // The promise is fulfilled before its future is handed out, so a caller that waits for the
    // update goes on at once.
    std::promise<void> ended;
    ended.set_value();
    return ended.get_future().share();
  }

 private:
  CallLog& log_;
};

// The desktop surfaces built beside the tray and the windows.
class SurfacesDouble final : public desktop::ShipControl, public desktop::Popouts, public desktop::PageAudio {
 public:
  explicit SurfacesDouble(CallLog& log) : log_(log) {}

  std::expected<void, std::string> ship_answer = {};
  // No address is a popout by default. A replacement must be callable, because open_if_popout
  // calls it without a check and an empty std::function throws.
  std::function<bool(const std::string& url)> is_popout = [](const std::string&) { return false; };
  std::string audio_script;
  // Called for each page script asked for, on the asking thread, before it is handed out.
  std::function<void()> on_page_script;

  std::expected<void, std::string> set_enabled(app::App&, bool on) override {
    log_.note(std::string("set_ship_enabled:") + (on ? "true" : "false"));
    return ship_answer;
  }
  void show_notification_mode(app::App&, app::NotificationMode mode) override {
    log_.note("ship_notification_mode:" + std::string(app::notification_mode_word(mode)));
  }
  bool open_if_popout(app::App&, const std::string& url) override {
    // Only addresses that are taken as popouts reach the log; a refused one leaves no trace.
    if (!is_popout(url)) return false;
    log_.note("popout:" + url);
    return true;
  }
  std::string page_script(app::App&) override {
    // Runs before audio_script is copied, so the hook can still change the script that this call
    // returns.
    if (on_page_script) on_page_script();
    return audio_script;
  }
  void route(app::App&, const std::string& label) override { log_.note("audio_route:" + label); }

 private:
  CallLog& log_;
};

class AgentsDouble final : public desktop::AgentControl {
 public:
  explicit AgentsDouble(CallLog& log) : log_(log) {}
  void stop(app::App&) override { log_.note("stop_agents"); }

 private:
  CallLog& log_;
};

class LiveDouble final : public live::LiveControl {
 public:
  explicit LiveDouble(CallLog& log) : log_(log) {}
  void stop(app::App&) override { log_.note("stop_live_view"); }

 private:
  CallLog& log_;
};

// Every double, on one call log; `services` picks the real client services or the double.
struct ServiceDoubles {
  // Must stay the first member: the doubles below keep references to it, and members are built in
  // this order and destroyed in reverse.
  CallLog log;
  StepsDouble steps{log};
  ObserverDouble observer;
  ClientDouble client{log};
  client::ClientService real_client;
  UpdaterDouble updater{log};
  SurfacesDouble surfaces{log};
  AgentsDouble agents{log};
  LiveDouble live{log};

  // Surfaces, agents and live are not part of the result, so a test that needs them connects them
  // itself. The cast brings both arms of the conditional to ClientControl, since the two client
  // classes have no common type of their own.
  app::Services services(bool real_client_services) {
    return {steps, observer, real_client_services ? static_cast<client::ClientControl&>(real_client) : client,
            updater};
  }
};

}  // namespace korvane::test

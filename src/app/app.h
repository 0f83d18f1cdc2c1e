#pragma once
// The application handle: everything a command, handler or thread needs to reach.
#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/settings.h"
#include "app/shared.h"
#include "platform/platform.h"
#include "util/clock.h"

namespace korvane::context {
struct AppContext;
}
namespace korvane::client {
class ClientControl;
}
namespace korvane::update {
class Updater;
}

namespace korvane::app {

class TaskRuntime;
class StartupSteps;
class StateObserver;

// The background threads of the program, joined when the event loop has ended.
class BackgroundThreads {
 public:
  ~BackgroundThreads() { join_all(); }
  // Starts a named thread; false when it could not be started.
  bool start(std::string name, std::function<void()> body);
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The services of other subsystems that the core and its neighbours call, wired together beside
// the program's entry (or from doubles in tests).
struct Services {
  StartupSteps& steps;
  StateObserver& observer;
  client::ClientControl& client;
  update::Updater& updater;
};

struct App {
  platform::Platform& platform;
  const context::AppContext& context;
  Shared& shared;
  util::Clock& clock;
  TaskRuntime& tasks;
  StartupSteps& steps;
  StateObserver& observer;
  client::ClientControl& client;
  update::Updater& updater;
  CommandBodies commands;
  BackgroundThreads threads;
  // Requested together with `quitting`: every background wait ends on it.
  std::stop_source quit;
  // Set once an end requested from outside is under way.
  std::atomic<bool> ending{false};

  App(platform::Platform& platform, const context::AppContext& context, Shared& shared, util::Clock& clock,
      TaskRuntime& tasks, const Services& services)
      : platform(platform),
        context(context),
        shared(shared),
        clock(clock),
        tasks(tasks),
        steps(services.steps),
        observer(services.observer),
        client(services.client),
        updater(services.updater) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  bool quitting() const { return quit.stop_requested(); }
  // Sleeps on the application's clock; false when the program began to quit meanwhile.
  bool sleep_for(std::chrono::steady_clock::duration d) { return clock.sleep_for(d, quit.get_token()); }
};

// Sets `quitting` (with the Shared lock held) and wakes every background wait. Never cleared.
void begin_quitting(App& app, SharedState& s);

}  // namespace korvane::app

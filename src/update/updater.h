#pragma once
// Starting an update attempt, for the tray and the supervisor.
#include <future>
#include <optional>
#include <string>

namespace korvane::app {
struct App;
}

namespace korvane::update {

class Updater {
 public:
  virtual ~Updater() = default;
  // Starts one update run as a task on the async runtime and returns at once; the future is ready
  // when the run has ended (a caller that waits for it does so through TaskRuntime::wait). No
  // offer: the check decides what is installed. `forced`: the user asked for it. Any thread, no
  // lock held.
  virtual std::shared_future<void> run(app::App& app, std::optional<std::string> offer, bool forced) = 0;
};

}  // namespace korvane::update

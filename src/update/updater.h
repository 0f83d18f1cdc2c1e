#pragma once
// Starting an update attempt, for the tray and the supervisor.
#include <optional>
#include <string>

namespace korvane::app {
struct App;
}

namespace korvane::update {

class Updater {
 public:
  virtual ~Updater() = default;
  // Starts one update attempt as a task on the async runtime and returns at once. No offer: the
  // check decides what is installed. `forced`: the user asked for it. Any thread, no lock held.
  virtual void run(app::App& app, std::optional<std::string> offer, bool forced) = 0;
};

}  // namespace korvane::update

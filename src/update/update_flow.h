#pragma once
// One update attempt, from its start to the downloaded installer, and the decision between
// handing off to the client (handoff.h) and leaving the update ready.
#include <future>
#include <optional>
#include <string>

#include "update/update_facility.h"
#include "update/updater.h"

namespace korvane::app {
struct App;
}

namespace korvane::update {

// Starts each run as a task of the async runtime; every starter (supervisor, tray, check_update)
// goes through here.
class UpdateFlow final : public Updater {
 public:
  explicit UpdateFlow(UpdateFacility& facility) : facility_(facility) {}
  std::shared_future<void> run(app::App& app, std::optional<std::string> offer, bool forced) override;

 private:
  UpdateFacility& facility_;
};

// The body of one run, on the task that runs it: the start rules, the check of the candidate
// channels, the download and what follows. Returns when the attempt has ended (or did not start).
void run_update(app::App& app, UpdateFacility& facility, std::optional<std::string> offer, bool forced);

}  // namespace korvane::update

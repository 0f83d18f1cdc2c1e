#pragma once
// The second half of an update attempt: agreeing with the client when to stop, stopping it by
// request or by force, the runtime sweep, then the installer and the restart. Runs in the
// attempt's task; it takes the Shared lock at each step and holds it across that step's client
// requests, and sleeps between questions on the blocking pool without the lock.
#include <chrono>
#include <optional>
#include <string>

#include "update/update_facility.h"
#include "util/clock.h"

namespace korvane::app {
struct App;
}

namespace korvane::update {

inline constexpr auto handoff_deadline_delay = std::chrono::seconds(600);
inline constexpr auto workfree_pause_cap = std::chrono::seconds(2);
inline constexpr auto checkin_deadline = std::chrono::seconds(10);
inline constexpr auto yield_phase = std::chrono::seconds(20);
inline constexpr auto yielding_cap = std::chrono::seconds(1);
inline constexpr auto hold_deadline = std::chrono::seconds(8);
inline constexpr auto quiet_deadline = std::chrono::seconds(2);
inline constexpr auto stop_update_deadline = std::chrono::seconds(30);
inline constexpr auto stop_update_exit_wait = std::chrono::seconds(5);
inline constexpr auto exit_poll_interval = std::chrono::milliseconds(25);
// A killed client ends at once; this only bounds the wait should the system not report it.
inline constexpr auto killed_exit_wait = std::chrono::seconds(5);

// The values the hand-off works with.
struct HandOff {
  std::string run_channel;
  bool forced = false;
  std::optional<std::string> target_version;  // none for an automatic attempt
  OfferedUpdate update;
  DownloadedInstaller installer;
  std::string offer_id;     // sent with workfree, yield, yielding, hold and quiet
  util::MonoTime deadline;  // 600 s after the download

  static HandOff begin(app::App& app, std::string run_channel, bool forced, std::optional<std::string> target,
                       OfferedUpdate update, DownloadedInstaller installer);
};

// Ends with the restart into the installed version, or leaves the update "failed" or "ready".
void hand_off(app::App& app, UpdateFacility& facility, const HandOff& handoff);

}  // namespace korvane::update

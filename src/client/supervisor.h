#pragma once
#include <chrono>

#include "util/clock.h"

namespace korvane::app {
struct App;
}

namespace korvane::client {

inline constexpr auto supervisor_pass_interval = std::chrono::seconds(2);
inline constexpr auto backoff_reset_after = std::chrono::seconds(120);
inline constexpr auto duplicate_update_window = std::chrono::seconds(900);
inline constexpr auto release_check_interval = std::chrono::seconds(21600);
inline constexpr auto prerelease_check_interval = std::chrono::seconds(1800);

// The wait before a restart after the last exit, with `restart_count` n: min(5 n, 60) s, n at
// least 1.
std::chrono::seconds restart_backoff(uint32_t restart_count);

// The supervisor's passes, with the one piece of state it keeps to itself.
class Supervisor {
 public:
  Supervisor(app::App& app, util::MonoTime first_check_due) : app_(app), next_check_(first_check_due) {}
  // One pass without its opening sleep. False when `quitting` was seen and the thread is to end.
  bool pass();
  util::MonoTime next_check() const { return next_check_; }

 private:
  app::App& app_;
  util::MonoTime next_check_;
};

// The supervisor thread's body: a pass every 2 s until `quitting`.
void supervise_client(app::App& app, util::MonoTime first_check_due);
// Parks and restarts the client, or leaves "The client could not restart safely.".
void restart_client_safely(app::App& app);

inline constexpr const char* restart_refused_notice = "The client could not restart safely.";

}  // namespace korvane::client

#pragma once
#include "util/clock.h"

namespace korvane::app {
struct App;
}

namespace korvane::client {

// The supervisor thread's body: a pass every 2 s until `quitting`.
void supervise_client(app::App& app, util::MonoTime first_check_due);
// Parks and restarts the client, or leaves "The client could not restart safely.".
void restart_client_safely(app::App& app);

}  // namespace korvane::client

#pragma once
namespace korvane::app {
struct App;
}

namespace korvane::client {
// Fills in the client's start-up steps and its command bodies (set_privacy, set_auto_update,
// restart_client).
void install_client(app::App& app);
}  // namespace korvane::client

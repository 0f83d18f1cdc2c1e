#pragma once
// The command bodies that reach the client (set_privacy, set_auto_update, restart_client), and
// the client services other subsystems call.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_control.h"

namespace korvane::app {
class CommandBodies;
}

namespace korvane::client {

void add_client_commands(app::CommandBodies& bodies);

// The client services on the routines of this subsystem.
class ClientService final : public ClientControl {
 public:
  bool request(app::App& app, app::SharedState& s, std::string_view command,
               std::chrono::milliseconds deadline) override;
  bool stop(app::App& app, app::SharedState& s, std::optional<std::string_view> word) override;
  void invalidate_update_admission(app::App& app, app::SharedState& s) override;
  std::expected<void, std::string> request_privacy_change(app::App& app, app::SharedState& s,
                                                          std::string_view field,
                                                          const nlohmann::json& value) override;
  void restart_safely(app::App& app) override;
  void end_for_exit(app::App& app, app::SharedState& s) override;
};

}  // namespace korvane::client

#pragma once
// The client services that the tray, the commands and start-up use across subsystems. Each call
// may wait on the client; none runs on the main thread, so that the windows never freeze while a
// client does not answer. A `SharedState&` parameter means the caller holds the Shared lock for
// the whole call.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app

namespace korvane::client {

class ClientControl {
 public:
  virtual ~ClientControl() = default;

  // Sends one request line to a running client and waits up to `deadline` for its answer; true
  // for "ok". False at once when no client runs.
  virtual bool request(app::App& app, app::SharedState& s, std::string_view command,
                       std::chrono::milliseconds deadline) = 0;
  // Sends `word` (when given) and "stop", then waits up to 3 s for the exit; true when the client
  // exited. Longest wait: 8 s per request, 3 s for the exit, 8 s more for "resume".
  virtual bool stop(app::App& app, app::SharedState& s, std::optional<std::string_view> word) = 0;
  // Deletes desktop-update-admission.json and tells the client; waits up to 8 s.
  virtual void invalidate_update_admission(app::App& app, app::SharedState& s) = 0;
  // One privacy or pause change through the tray request file: reads the presence, sends the
  // request, ends a live session when the change narrows what viewers may see, and stores it as
  // the pending tray request. The error word otherwise ("not_signed_in", "bad_value", ...).
  // Writes a file; does not wait on the client.
  virtual std::expected<void, std::string> request_privacy_change(app::App& app, app::SharedState& s,
                                                                  std::string_view field,
                                                                  const nlohmann::json& value) = 0;
  // Parks and restarts the client, or leaves a notice; takes the Shared lock itself and holds it
  // up to about 27 s.
  virtual void restart_safely(app::App& app) = 0;
  // The program is ending from outside: tells the client to stop and ends it when it does not
  // exit. With the Shared lock held; up to 8 s for the request and 3 s for the exit.
  virtual void end_for_exit(app::App& app, app::SharedState& s) = 0;
};

}  // namespace korvane::client

#pragma once
// The client's process: starting it with its environment and pipes, asking it to stop, its paths
// and the one-line log of its life. Every routine is called with Shared locked by the caller.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {
class Drives;
}

namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app

namespace korvane::client {

struct ClientRecord;

// Starts the client unless a process is held.
void start_client(app::App& app, app::SharedState& s);
// Sends `word` (when given) and "stop", then waits up to 3 s for the exit. True when the process
// exited and was released.
bool stop_client(app::App& app, app::SharedState& s, std::optional<std::string_view> word);

// The program is ending: "stop", up to 3 s for the exit, then the process group is ended. The
// record is left without a process, marked stopped.
void end_client_for_exit(app::App& app, app::SharedState& s);

// The environment the client process gets.
std::vector<std::pair<std::string, std::string>> client_environment(app::App& app, const app::SharedState& s);
// The upper-case letters of the fixed drives, in alphabetical order, with nothing between them.
std::string fixed_drive_letters(platform::Drives& drives);

std::filesystem::path simplify_path(const std::filesystem::path& path);
bool same_path(std::string_view a, std::string_view b);

// Replaces desktop-client.log with the message; failures are ignored.
void write_client_log(app::App& app, std::string_view message);

// Drops the handle of a process that has ended, and its reply queue.
void release_client_process(ClientRecord& record);

inline constexpr std::string_view log_entry_missing = "Client entry point missing.";
inline constexpr std::string_view log_start_failed = "Could not start the bundled client.";
inline constexpr std::string_view log_started = "Bundled client process started.";
inline constexpr std::string_view log_exited = "Bundled client exited unexpectedly.";

inline constexpr auto control_word_deadline = std::chrono::seconds(8);
inline constexpr auto stop_exit_wait = std::chrono::seconds(3);
inline constexpr auto stop_poll_interval = std::chrono::milliseconds(25);

}  // namespace korvane::client

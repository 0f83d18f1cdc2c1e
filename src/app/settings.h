#pragma once
// The persisted user settings and their file, desktop-app.json.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/identity.h"

namespace korvane::platform {
class Environment;
}

namespace korvane::app {

// The application's version text; the default update channel is derived from it.
inline constexpr std::string_view app_version_text = context::app_version;

// A real settings file is under 2 KB; anything past this is not one. The cap is also what bounds
// the texts it holds, which are taken at any length (the channel goes into the client's environment).
inline constexpr std::size_t settings_file_cap = 64 * 1024;

enum class NotificationMode : uint8_t { brief = 0, windows = 1, off = 2 };

struct AudioEndpoint {
  std::string id;
  std::string name;
  bool operator==(const AudioEndpoint&) const = default;
};

struct AppSettings {
  bool auto_update = true;
  std::string channel;
  bool ship = true;
  NotificationMode notification_mode = NotificationMode::brief;
  std::optional<AudioEndpoint> audio_input;
  std::optional<AudioEndpoint> audio_output;
  bool live_view = true;
  std::string new_project_dir;
  std::optional<std::array<int32_t, 2>> ship_corner;
  std::optional<std::array<double, 2>> ship_open_size;
  bool operator==(const AppSettings&) const = default;
};

std::string_view notification_mode_word(NotificationMode mode);

// The default channel taken from a version text ("0.1.1-alpha.106" gives "alpha").
std::string default_channel(std::string_view version);
AppSettings default_settings();
AppSettings load_settings(const platform::Environment& env);
AppSettings clone_settings(const AppSettings& settings);
// Writes desktop-app.json (creating the data folder); the error is "settings_unavailable".
std::expected<void, std::string> save_settings(const platform::Environment& env, const AppSettings& settings);

// The exact file form: compact, the ten keys in their fixed order.
std::string settings_file_text(const AppSettings& settings);
// Reads a file's bytes by the file's rules; nullopt when the file is invalid.
std::optional<AppSettings> parse_settings_file(std::string_view bytes);
// The `settings` member of the state snapshot.
nlohmann::json settings_json(const AppSettings& settings);
// A NotificationMode argument: "brief", "windows", "off", or {"<word>": null}.
std::optional<NotificationMode> read_notification_mode(const nlohmann::json& value);

}  // namespace korvane::app

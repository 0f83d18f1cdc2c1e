#pragma once
// Where the program keeps its files. The place is read from the environment at every call.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvane::platform {
class Environment;
}

namespace korvane::app {

inline constexpr std::string_view presence_folder_name = "machine-privacy-tray";
inline constexpr std::string_view settings_file_name = "desktop-app.json";
inline constexpr std::string_view client_log_name = "desktop-client.log";

// `korvane` in the local app-data folder, or in the temporary folder when none is known. The
// folder is taken as given: an empty one yields the relative path "korvane". Creates nothing.
std::filesystem::path data_folder(const platform::Environment& env);
std::filesystem::path presence_folder(const platform::Environment& env);  // machine-privacy-tray
std::filesystem::path settings_path(const platform::Environment& env);    // desktop-app.json

// The data folder, before anything is read from it. The stand-in in the temporary folder, where
// any user can put a folder of that name, is used only when it is a real folder (not a link) of
// this user that nobody else may enter; it is created so (0700) when missing. Any other data
// folder is taken as it is and nothing is created.
std::expected<std::filesystem::path, std::error_code> data_folder_for_reading(
    const platform::Environment& env);
// The data folder, before anything is written into it: the stand-in as for reading; any other
// data folder is created when missing, with its missing parents, each 0700, and an existing one
// of this user is closed to others.
std::expected<std::filesystem::path, std::error_code> data_folder_for_writing(
    const platform::Environment& env);

}  // namespace korvane::app

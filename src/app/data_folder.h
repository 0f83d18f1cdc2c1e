#pragma once
// Where the program keeps its files. Read from the environment at every call; creates nothing.
#include <filesystem>

namespace korvane::platform {
class Environment;
}

namespace korvane::app {

// `korvane` in the local app-data folder, or in the temporary folder when none is known. The
// folder is taken as given: an empty one yields the relative path "korvane".
std::filesystem::path data_folder(const platform::Environment& env);
std::filesystem::path presence_folder(const platform::Environment& env);  // machine-privacy-tray
std::filesystem::path settings_path(const platform::Environment& env);    // desktop-app.json

}  // namespace korvane::app

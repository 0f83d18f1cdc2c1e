#include "app/data_folder.h"

#include "platform/environment.h"

namespace korvane::app {

std::filesystem::path data_folder(const platform::Environment& env) {
  const auto local = env.local_app_data();
  return (local ? *local : env.temp_dir()) / "korvane";
}

std::filesystem::path presence_folder(const platform::Environment& env) {
  return data_folder(env) / "machine-privacy-tray";
}

std::filesystem::path settings_path(const platform::Environment& env) {
  return data_folder(env) / "desktop-app.json";
}

}  // namespace korvane::app

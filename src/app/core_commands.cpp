// The command bodies that belong to the core.
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/commands.h"
#include "app/settings_change.h"
#include "app/state_observer.h"
#include "app/state_snapshot.h"
#include "util/utf.h"

namespace korvane::app {

namespace {

CommandAnswer get_state(App& app, const nlohmann::json&, const Caller&) {
  return state_snapshot(app);
}

CommandAnswer set_notification_mode(App& app, const nlohmann::json& args, const Caller&) {
  auto mode = read_notification_mode(args.at("mode"));
  if (auto applied = apply_notification_mode(app, *mode); !applied) return std::unexpected(applied.error());
  return state_snapshot(app);
}

CommandAnswer set_live_view(App& app, const nlohmann::json& args, const Caller&) {
  const bool on = args.at("on").get<bool>();
  {
    auto s = app.shared.lock();
    if (auto changed = change_settings(app, *s, [&](AppSettings& a) { a.live_view = on; }); !changed)
      return std::unexpected(changed.error());
    // Narrowing the permission ends a running session, also when it was already off.
    if (!on) ++s->live_generation;
  }
  app.observer.state_changed(app);
  return state_snapshot(app);
}

// An existing folder given by an absolute path of at most 240 bytes, or empty.
bool project_dir_acceptable(const std::string& dir) {
  if (dir.size() > max_project_dir_bytes) return false;
  // The file system sees only the part before a NUL: that part would be checked, the whole stored.
  if (dir.find('\0') != std::string::npos) return false;
  std::filesystem::path path(dir);
  if (!path.is_absolute()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

CommandAnswer set_new_project_dir(App& app, const nlohmann::json& args, const Caller&) {
  std::string dir(util::trim_white_space(args.at("dir").get_ref<const std::string&>()));
  if (!dir.empty() && !project_dir_acceptable(dir)) return std::unexpected(std::string("folder_not_found"));
  {
    auto s = app.shared.lock();
    if (auto changed = change_settings(app, *s, [&](AppSettings& a) { a.new_project_dir = dir; }); !changed)
      return std::unexpected(changed.error());
  }
  return state_snapshot(app);
}

CommandAnswer resume_live_view(App& app, const nlohmann::json&, const Caller&) {
  app.shared.lock()->stopped_until.reset();
  app.observer.state_changed(app);
  return state_snapshot(app);
}

}  // namespace

void register_core_commands(CommandBodies& bodies) {
  bodies.add("get_state", get_state);
  bodies.add("set_notification_mode", set_notification_mode);
  bodies.add("set_live_view", set_live_view);
  bodies.add("set_new_project_dir", set_new_project_dir);
  bodies.add("resume_live_view", resume_live_view);
}

}  // namespace korvane::app

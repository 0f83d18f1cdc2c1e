#pragma once
// The process environment of a Linux session.
#include "platform/environment.h"

namespace korvane::platform::linux_layer {

// The local app-data folder: LOCALAPPDATA when set (even empty), else XDG_DATA_HOME when it is
// an absolute path, else $HOME/.local/share; none when HOME is unset or empty. The temporary
// folder: TMPDIR when set and not empty, else /tmp.
class LinuxEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> all() const override;
  std::optional<std::filesystem::path> local_app_data() const override;
  bool local_app_data_from_variable() const override;
  std::filesystem::path temp_dir() const override;
};

}  // namespace korvane::platform::linux_layer

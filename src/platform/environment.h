#pragma once
// The process environment and the per-user folders the data folder is derived from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // A variable's value; nullopt when it is not set at all (set but empty gives "").
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable, in the order the OS gives them.
  virtual std::vector<std::pair<std::string, std::string>> all() const = 0;
  // The user's local application-data folder, taken as it is (not checked, may be relative or
  // empty); nullopt when none is known.
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
  // True when the local app-data folder came from LOCALAPPDATA itself.
  virtual bool local_app_data_from_variable() const = 0;
  virtual std::filesystem::path temp_dir() const = 0;
};

}  // namespace korvane::platform

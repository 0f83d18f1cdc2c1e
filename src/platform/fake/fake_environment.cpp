#include "platform/fake/fake_environment.h"

#include <algorithm>

namespace korvane::platform {

FakeEnvironment::FakeEnvironment(std::vector<std::pair<std::string, std::string>> vars) {
  for (auto& [name, value] : vars) set(std::move(name), std::move(value));
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [n, v] : vars_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FakeEnvironment::all() const {
  std::lock_guard lock(mutex_);
  return vars_;
}

std::optional<std::filesystem::path> FakeEnvironment::local_app_data() const {
  {
    std::lock_guard lock(mutex_);
    if (local_override_) return *local_override_;
  }
  const auto v = get("LOCALAPPDATA");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

bool FakeEnvironment::local_app_data_from_variable() const {
  {
    std::lock_guard lock(mutex_);
    if (local_override_) return false;
  }
  return get("LOCALAPPDATA").has_value();
}

std::filesystem::path FakeEnvironment::temp_dir() const {
  std::lock_guard lock(mutex_);
  return temp_dir_;
}

void FakeEnvironment::set(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(vars_.begin(), vars_.end(), [&](const auto& p) { return p.first == name; });
  if (it != vars_.end()) {
    it->second = std::move(value);
  } else {
    vars_.emplace_back(std::move(name), std::move(value));
  }
}

void FakeEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(vars_, [&](const auto& p) { return p.first == name; });
}

void FakeEnvironment::set_local_app_data(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  local_override_.emplace(std::move(folder));
}

void FakeEnvironment::clear_local_app_data_override() {
  std::lock_guard lock(mutex_);
  local_override_.reset();
}

void FakeEnvironment::set_temp_dir(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  temp_dir_ = std::move(folder);
}

}  // namespace korvane::platform

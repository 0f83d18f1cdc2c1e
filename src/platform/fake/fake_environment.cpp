/*
 * Keeps the variables as an ordered list and answers queries from it under the lock. Each query is
 * logged first, and the result of `record` is dropped because these calls have no way to report an
 * error. The local app-data folder comes from the override when one is set, else from
 * LOCALAPPDATA.
 */
#include "platform/fake/fake_environment.h"

#include <algorithm>

namespace korvane::platform::fake {

FakeEnvironment::FakeEnvironment(std::vector<std::pair<std::string, std::string>> vars) {
  // Going through `set` keeps names unique: A=1, B=2, A=3 ends as A=3, B=2.
  for (auto& [name, value] : vars) set(std::move(name), std::move(value));
}

// Neither locks nor logs, so the queries can use it while holding the lock and without adding a
// "get" to the log. Names match exactly, including case.
std::optional<std::string> FakeEnvironment::find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  auto held = lock();
  record(held, "get", std::string(name));
  return find(name);
}

std::vector<std::pair<std::string, std::string>> FakeEnvironment::all() const {
  auto held = lock();
  record(held, "all");
  return vars_;
}

std::optional<std::filesystem::path> FakeEnvironment::local_app_data() const {
  auto held = lock();
  record(held, "local_app_data");
  // The outer optional says whether an override is set, the inner one is its answer. An override
  // of nullopt therefore reports no folder even when LOCALAPPDATA is set.
  if (local_override_) return *local_override_;
  const auto v = find("LOCALAPPDATA");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

bool FakeEnvironment::local_app_data_from_variable() const {
  auto held = lock();
  record(held, "local_app_data_from_variable");
  return !local_override_ && find("LOCALAPPDATA").has_value();
}

std::filesystem::path FakeEnvironment::temp_dir() const {
  auto held = lock();
  record(held, "temp_dir");
  return temp_dir_;
}

void FakeEnvironment::set(std::string name, std::string value) {
  auto held = lock();
  const auto it = std::find_if(vars_.begin(), vars_.end(), [&](const auto& p) { return p.first == name; });
  if (it != vars_.end()) {
    it->second = std::move(value);
  } else {
    vars_.emplace_back(std::move(name), std::move(value));
  }
}

void FakeEnvironment::unset(std::string_view name) {
  auto held = lock();
  std::erase_if(vars_, [&](const auto& p) { return p.first == name; });
}

void FakeEnvironment::set_local_app_data(std::optional<std::filesystem::path> folder) {
  auto held = lock();
  // `emplace` fills the outer optional even when `folder` is nullopt, which keeps "no folder"
  // distinct from "no override".
  local_override_.emplace(std::move(folder));
}

void FakeEnvironment::clear_local_app_data_override() {
  auto held = lock();
  local_override_.reset();
}

void FakeEnvironment::set_temp_dir(std::filesystem::path folder) {
  auto held = lock();
  temp_dir_ = std::move(folder);
}

}  // namespace korvane::platform::fake

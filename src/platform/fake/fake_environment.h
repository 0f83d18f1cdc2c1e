#pragma once
// An environment held in memory, for tests.
//
// Call log details: get "NAME"; all, local_app_data, local_app_data_from_variable and temp_dir
// "". No call of the environment can fail, so fail_next changes nothing here.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/fake/fake_facility.h"

namespace korvane::platform::fake {

class FakeEnvironment final : public Environment, public FakeFacility {
 public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::vector<std::pair<std::string, std::string>> vars);

  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> all() const override;
  // LOCALAPPDATA, as on the target system, unless an override was set.
  std::optional<std::filesystem::path> local_app_data() const override;
  bool local_app_data_from_variable() const override;
  std::filesystem::path temp_dir() const override;

  // --- for tests (not logged)
  // Replaces a variable in place or appends it.
  void set(std::string name, std::string value);
  void unset(std::string_view name);
  // Stands in for what the OS would report when LOCALAPPDATA is absent; nullopt means none.
  void set_local_app_data(std::optional<std::filesystem::path> folder);
  void clear_local_app_data_override();
  void set_temp_dir(std::filesystem::path folder);

 private:
  std::optional<std::string> find(std::string_view name) const;  // under the lock

  std::vector<std::pair<std::string, std::string>> vars_;
  std::optional<std::optional<std::filesystem::path>> local_override_;
  // Unwritable by default, so a test that forgot to choose a folder fails instead of writing.
  std::filesystem::path temp_dir_ = "/nonexistent/fake-temp";
};

}  // namespace korvane::platform::fake

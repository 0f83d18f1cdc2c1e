#include "app/data_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fake/fake_environment.h"

using korvane::app::data_folder;
using korvane::app::presence_folder;
using korvane::app::settings_path;
using korvane::platform::FakeEnvironment;
namespace fs = std::filesystem;

TEST(DataFolder, LocalAppDataOrTheTemporaryFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> localappdata;  // nullopt: variable unset
    bool no_local_folder;                     // the OS knows no local app-data folder either
    fs::path expected;
  };
  const Case cases[] = {
      {"set", "/home/u/AppData/Local", false, "/home/u/AppData/Local/korvane"},
      {"set, relative", "rel/dir", false, "rel/dir/korvane"},
      {"set but empty", "", false, "korvane"},
      {"unset", std::nullopt, false, "/var/tmp-x/korvane"},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    env.set_temp_dir("/var/tmp-x");
    if (c.localappdata) env.set("LOCALAPPDATA", *c.localappdata);
    EXPECT_EQ(data_folder(env), c.expected) << c.name;
    EXPECT_EQ(presence_folder(env), c.expected / "machine-privacy-tray") << c.name;
    EXPECT_EQ(settings_path(env), c.expected / "desktop-app.json") << c.name;
  }
}

TEST(DataFolder, AFolderTheOsReportsServesWithoutTheVariable) {
  FakeEnvironment env;
  env.set_temp_dir("/t");
  env.set_local_app_data(fs::path("/home/u/.local/share"));
  EXPECT_EQ(data_folder(env), "/home/u/.local/share/korvane");
  EXPECT_FALSE(env.local_app_data_from_variable());
  // No folder known at all: the temporary folder takes its place.
  env.set("LOCALAPPDATA", "/ignored");
  env.set_local_app_data(std::nullopt);
  EXPECT_EQ(data_folder(env), "/t/korvane");
}

TEST(DataFolder, ReadAfreshAtEveryCall) {
  FakeEnvironment env;
  env.set_temp_dir("/t");
  EXPECT_EQ(settings_path(env), "/t/korvane/desktop-app.json");
  env.set("LOCALAPPDATA", "/a");
  EXPECT_TRUE(env.local_app_data_from_variable());
  EXPECT_EQ(settings_path(env), "/a/korvane/desktop-app.json");
  env.set("LOCALAPPDATA", "/b");
  EXPECT_EQ(settings_path(env), "/b/korvane/desktop-app.json");
  env.unset("LOCALAPPDATA");
  EXPECT_FALSE(env.local_app_data_from_variable());
  EXPECT_EQ(settings_path(env), "/t/korvane/desktop-app.json");
}

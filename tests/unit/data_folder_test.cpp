/*
 * Checks how the application's data folder is picked, and when it may be used for reading or
 * writing. The first tests only compute paths: a scripted environment goes in, and the data
 * folder, presence folder and settings path derived from it come out. The later ones work on real
 * folders, where data_folder_for_reading and data_folder_for_writing return an empty optional if
 * the folder can't be used. A folder under the temporary directory has to pass ownership and mode
 * checks, while one named by LOCALAPPDATA is created or closed to others on writing.
 */
#include "app/data_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "planted_files.h"
#include "platform/fake/fake_environment.h"
#include "temp_folder.h"

using korvane::app::data_folder;
using korvane::app::data_folder_for_reading;
using korvane::app::data_folder_for_writing;
using korvane::app::presence_folder;
using korvane::app::settings_path;
using korvane::platform::fake::FakeEnvironment;
using korvane::test::give_to_other_user;
using korvane::test::mode_of;
using korvane::test::StandInDataFolder;
using korvane::test::TempFolder;
using korvane::test::write_text;
namespace fs = std::filesystem;

// The variable's value is taken as it stands, even when relative: "rel/dir" gives rel/dir/korvane,
// not an absolute path.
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

// The scripted folder decides the result by itself, so the fake needs no LOCALAPPDATA to report
// one.
TEST(DataFolder, AFolderTheOsReportsServesWithoutTheVariable) {
  FakeEnvironment env;
  env.set_temp_dir("/t");
  env.set_local_app_data(fs::path("/home/u/.local/share"));
  EXPECT_EQ(data_folder(env), "/home/u/.local/share/korvane");
  EXPECT_FALSE(env.local_app_data_from_variable());
  // No folder known at all: the temporary folder takes its place.
  env.set("LOCALAPPDATA", "/ignored");
  // An explicit nullopt outranks the variable set just before, so the result is /t/korvane and not
  // /ignored/korvane.
  env.set_local_app_data(std::nullopt);
  EXPECT_EQ(data_folder(env), "/t/korvane");
}

// Uses one environment object throughout, so a path cached from an earlier call would show up as a
// stale folder after each change of the variable.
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

// With no app-data folder known, the data folder stands in the temporary folder, where any user
// may have made a folder of that name first.
TEST(DataFolder, TheStandInFolderIsUsedOnlyWhenPrivateAndOurOwn) {
  struct Case {
    const char* name;
    // Runs before either call under test and puts something, or nothing, at the path the data
    // folder will have.
    std::function<void(const fs::path& folder, const fs::path& temp)> plant;
    bool usable;
  };
  // The mode is set in a second step because create_directory's result depends on the process
  // umask. 0710 and 0704 each differ from 0700 by a single bit, which is enough for a refusal.
  const auto folder_of_mode = [](fs::perms mode) {
    return [mode](const fs::path& folder, const fs::path&) {
      fs::create_directory(folder);
      fs::permissions(folder, mode);
    };
  };
  const Case cases[] = {
      {"missing: made for us", [](const fs::path&, const fs::path&) {}, true},
      {"ours and private", folder_of_mode(fs::perms(0700)), true},
      {"ours, the group may enter", folder_of_mode(fs::perms(0710)), false},
      {"ours, others may read", folder_of_mode(fs::perms(0704)), false},
      {"owned by another user",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         // Private mode, so that ownership is the only ground left for refusing the folder.
         fs::permissions(folder, fs::perms(0700));
         give_to_other_user(folder);
       },
       false},
      {"a link to a private folder of ours",
       [](const fs::path& folder, const fs::path& temp) {
         // The link's target would pass every check by itself; the refusal comes from the link.
         fs::create_directory(temp / "real");
         fs::permissions(temp / "real", fs::perms(0700));
         fs::create_directory_symlink(temp / "real", folder);
       },
       false},
      {"a file", [](const fs::path& folder, const fs::path&) { write_text(folder, "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDataFolder stand_in;
    const fs::path folder = stand_in.folder();
    c.plant(folder, stand_in.temp.path());
    const auto read = data_folder_for_reading(stand_in.env);
    const auto write = data_folder_for_writing(stand_in.env);
    EXPECT_EQ(read.has_value(), c.usable);
    EXPECT_EQ(write.has_value(), c.usable);
    if (c.usable) {
      EXPECT_EQ(read.value_or(""), folder);
      EXPECT_EQ(write.value_or(""), folder);
      // For the missing folder this also proves that one of the two calls created it, and with the
      // private mode.
      EXPECT_EQ(mode_of(folder), 0700u);
    }
  }
  FakeEnvironment env;
  env.set_temp_dir("/nonexistent/temp");
  EXPECT_FALSE(data_folder_for_reading(env).has_value());
}

TEST(DataFolder, WritingMakesTheFolderAndItsParentsPrivate) {
  TempFolder tmp;
  FakeEnvironment env;
  // Neither a nor b exists yet, so writing has three levels to create.
  env.set("LOCALAPPDATA", (tmp.path() / "a" / "b").string());
  // Reading creates nothing in a folder the user's settings name.
  EXPECT_EQ(data_folder_for_reading(env).value_or(""), tmp.path() / "a" / "b" / "korvane");
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));

  ASSERT_EQ(data_folder_for_writing(env).value_or(""), tmp.path() / "a" / "b" / "korvane");
  // Each level that had to be created is private, not just the last one.
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", tmp.path() / "a" / "b" / "korvane"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }

  // A folder left readable by an earlier version is closed to others; its parent is not ours to change.
  env.set("LOCALAPPDATA", tmp.path().string());
  fs::create_directory(tmp.path() / "korvane");
  fs::permissions(tmp.path() / "korvane", fs::perms(0755));
  // The parent gets a known mode first, so the check for 0755 below shows that writing left it
  // alone.
  fs::permissions(tmp.path(), fs::perms(0755));
  ASSERT_TRUE(data_folder_for_writing(env).has_value());
  EXPECT_EQ(mode_of(tmp.path() / "korvane"), 0700u);
  EXPECT_EQ(mode_of(tmp.path()), 0755u);

  // What stands in the way is reported.
  env.set("LOCALAPPDATA", (tmp.path() / "file").string());
  // LOCALAPPDATA now names a plain file, below which no folder can be created.
  write_text(tmp.path() / "file", "x");
  EXPECT_FALSE(data_folder_for_writing(env).has_value());
}

/*
 * Checks how an installer is kept on disk, from the private update folder to the opening of the
 * finished file for launch. A fake environment points LOCALAPPDATA at a temporary folder, below
 * which updates_folder makes or finds korvane/updates. InstallerDownload writes a .part file there
 * that finish turns into the final one, and InstallerFile opens that file and makes it executable.
 * The tests work with real modes, links and owners, and within a test each step builds on the
 * state the last one left, so their order counts.
 */
#include "update/installer_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "planted_files.h"
#include "platform/fake/fake_environment.h"
#include "temp_folder.h"

using korvane::platform::fake::FakeEnvironment;
using korvane::test::give_to_other_user;
using korvane::test::read_text;
using korvane::test::TempFolder;
using korvane::test::write_text;
using korvane::update::download_name;
using korvane::update::InstallerDownload;
using korvane::update::InstallerFile;
using korvane::update::updates_folder;
namespace fs = std::filesystem;

namespace {

// lstat reports on a link itself, not on its target. The mask 07777 keeps the set-id and sticky
// bits, so a stray one breaks a comparison with 0700. If lstat fails, the failure is recorded and
// 0 returned.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Throws if the folder is missing, which fails the test: unlike an empty set, that is no valid
// outcome here.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class InstallerFilesTest : public testing::Test {
 protected:
  void SetUp() override { env.set("LOCALAPPDATA", temp.path().string()); }
  fs::path expected_folder() const { return temp.path() / "korvane" / "updates"; }

  TempFolder temp;
  FakeEnvironment env;
};

TEST_F(InstallerFilesTest, TheUpdateFolderIsMadePrivateAndMustStaySo) {
  // With false the folder is looked up but not made; the later call with false succeeds because
  // the call with true has made it.
  EXPECT_FALSE(updates_folder(env, false)) << "not made when only read";
  auto made = updates_folder(env, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected_folder());
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_EQ(updates_folder(env, false), made);

  ::chmod(made->c_str(), 0750);
  // A folder with wrong rights is refused and not repaired, even when the caller asks for it to be
  // made.
  EXPECT_FALSE(updates_folder(env, true)) << "open to the group";
  ::chmod(made->c_str(), 0700);
  give_to_other_user(*made);
  // The mode is back at 0700, so the owner is the sole reason to refuse.
  EXPECT_FALSE(updates_folder(env, true)) << "another user's";
  fs::remove(*made);
  fs::create_directory(temp.path() / "elsewhere");
  ::chmod((temp.path() / "elsewhere").c_str(), 0700);
  // The target is a folder of the right mode and owner, so it is the link itself that must be
  // refused.
  fs::create_directory_symlink(temp.path() / "elsewhere", *made);
  EXPECT_FALSE(updates_folder(env, true)) << "a link to a folder";
  EXPECT_FALSE(updates_folder(env, false)) << "a link to a folder";
}

TEST(DownloadName, ThePlainFileNameOfTheURL) {
  // Query and fragment are cut off first. A name that is empty, starts with a dot, or holds a
  // percent sign or a space gives way to "installer", as does one of 101 characters; 100 are still
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {"https://korvane.test/download/desktop/KORVANE_0.2.0_x64-setup.exe", "KORVANE_0.2.0_x64-setup.exe"},
      {"https://korvane.test/a/setup.exe?x=1#y", "setup.exe"},
      {"https://korvane.test/a/", "installer"},
      {"https://korvane.test/a/..", "installer"},
      {"https://korvane.test/a/.hidden", "installer"},
      {"https://korvane.test/a/b%2Fc", "installer"},
      {"https://korvane.test/a/name with space", "installer"},
      {"https://korvane.test/a/" + std::string(101, 'a'), "installer"},
      {"https://korvane.test/a/" + std::string(100, 'a'), std::string(100, 'a')},
      {"no slash", "installer"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(download_name(url), name) << url;
}

TEST_F(InstallerFilesTest, ADownloadCountsOnlyOnceFinishedAndReplacesEarlierOnes) {
  auto folder = updates_folder(env, true);
  ASSERT_TRUE(folder);
  write_text(*folder / "KORVANE_0.1.0_x64-setup.exe", "old");
  write_text(*folder / "setup.exe.part", "left over");
  fs::create_directory(*folder / "sub");
  write_text(temp.path() / "outside", "keep");
  fs::create_symlink(temp.path() / "outside", *folder / "link");

  fs::path finished;
  {
    // Beginning a download empties the folder: the old installer, the leftover part, the subfolder
    // and the link all go, and a new setup.exe.part is made.
    auto download = InstallerDownload::begin(*folder, "setup.exe");
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(names_in(*folder), std::set<std::string>{"setup.exe.part"});
    EXPECT_EQ(mode_of(*folder / "setup.exe.part"), 0600u);
    EXPECT_EQ(read_text(temp.path() / "outside"), "keep") << "a link is removed, not followed";
    ASSERT_EQ(::write(download->fd(), "new", 3), 3);
    // Until this call the bytes lie under the .part name; afterwards the folder holds setup.exe in
    // its place.
    auto path = download->finish();
    ASSERT_TRUE(path) << path.error();
    finished = *path;
  }
  // Checked after the download object is gone, so its destructor must leave a finished file alone.
  EXPECT_EQ(finished, *folder / "setup.exe");
  EXPECT_EQ(names_in(*folder), std::set<std::string>{"setup.exe"});
  EXPECT_EQ(read_text(finished), "new");

  // One given up leaves nothing behind, and removed the finished one when it began.
  {
    // finish is not called here, so the end of the block has to remove other.exe.part.
    auto download = InstallerDownload::begin(*folder, "other.exe");
    ASSERT_TRUE(download);
    ASSERT_EQ(::write(download->fd(), "half", 4), 4);
  }
  EXPECT_EQ(names_in(*folder), std::set<std::string>{});
}

TEST_F(InstallerFilesTest, OnlyARegularFileOfTheFolderIsOpenedForTheLaunch) {
  auto folder = updates_folder(env, true);
  ASSERT_TRUE(folder);
  write_text(*folder / "setup.exe", "bytes");
  write_text(temp.path() / "setup.exe", "bytes");
  // The link lies in the folder and leads to a file that is itself acceptable, so following it
  // would wrongly succeed.
  fs::create_symlink(*folder / "setup.exe", *folder / "link.exe");
  fs::create_directory(*folder / "dir.exe");

  auto file = InstallerFile::open(*folder, *folder / "setup.exe");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(mode_of(*folder / "setup.exe") & 0111, 0u) << "not executable before its check";
  ASSERT_TRUE(file->make_executable());
  EXPECT_EQ(mode_of(*folder / "setup.exe"), 0700u);

  EXPECT_FALSE(InstallerFile::open(*folder, temp.path() / "setup.exe")) << "outside the folder";
  // The parent of this path is "sub/..", not the folder as given, so a path that merely resolves
  // into the folder is not enough.
  EXPECT_FALSE(InstallerFile::open(*folder, *folder / "sub" / ".." / "setup.exe")) << "not directly in it";
  EXPECT_FALSE(InstallerFile::open(*folder, *folder / "link.exe")) << "a link";
  EXPECT_FALSE(InstallerFile::open(*folder, *folder / "dir.exe")) << "a folder";
  EXPECT_FALSE(InstallerFile::open(*folder, *folder / "missing.exe")) << "missing";
  // The same path was opened above; a change of owner must now make it fail.
  give_to_other_user(*folder / "setup.exe");
  EXPECT_FALSE(InstallerFile::open(*folder, *folder / "setup.exe")) << "another user's";
}

}  // namespace

/*
 * Checks that write_file_atomic either puts exactly the new bytes in place or fails and leaves
 * what was there, with no temporary file behind in both cases. The bytes go first to a sibling
 * named by temporary_path and are then renamed over the target, so several tests plant something
 * at that name beforehand: a stale file, a link, a file with wide permissions. Each test that
 * writes does so in its own TempFolder, and names_in shows what is left there.
 */
#include "app/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "planted_files.h"
#include "temp_folder.h"

using korvane::app::temporary_path;
using korvane::app::write_file_atomic;
using korvane::test::mode_of;
using korvane::test::read_text;
using korvane::test::TempFolder;
using korvane::test::write_text;
namespace fs = std::filesystem;

namespace {

// Sorted because directory_iterator gives no fixed order; subfolders are listed by name but not
// entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(AtomicFile, TemporaryNameReplacesTheExtension) {
  struct Case {
    fs::path target;
    fs::path tmp;
  };
  // Only the last extension is replaced, so tray-4242.request.json keeps its ".request". To
  // std::filesystem a leading dot does not begin an extension, so .hidden gains .tmp instead of
  // losing its name.
  const Case cases[] = {
      {"d/desktop-app.json", "d/desktop-app.tmp"},
      {"d/tray-4242.request.json", "d/tray-4242.request.tmp"},
      {"d/desktop-client.log", "d/desktop-client.tmp"},
      {"d/noext", "d/noext.tmp"},
      {"d/.hidden", "d/.hidden.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path(c.target), c.tmp) << c.target;
}

TEST(AtomicFile, WritesExactBytesAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "desktop-app.json";
  // An empty text, one with a NUL inside (its length of 4 is given, or it would end after the x)
  // and one of 1,048,576 bytes. All go to the same target, so from the second round on an existing
  // file is replaced, once by a shorter one.
  const std::string contents[] = {"{\"a\":1}", "", std::string("x\0y\n", 4), std::string(1 << 20, 'z')};
  for (const auto& bytes : contents) {
    ASSERT_TRUE(write_file_atomic(target, bytes).has_value());
    EXPECT_EQ(read_text(target), bytes);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desktop-app.json"});
  }
}

TEST(AtomicFile, OverwritesAStaleLongerTemporaryFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "desktop-app.json";
  write_text(target, "old");
  // If the leftover were reused without being truncated, its tail would follow the three bytes of
  // "new".
  write_text(dir.path() / "desktop-app.tmp", "left over from an interrupted write, longer than the new text");
  ASSERT_TRUE(write_file_atomic(target, "new").has_value());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desktop-app.json"});
}

// Someone who can write into the folder plants a link at the temporary name, hoping the bytes
// land in a file of their choice.
TEST(AtomicFile, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    bool victim_exists;
  };
  const Case cases[] = {{"a link to an existing file", true}, {"a dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    TempFolder elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    if (c.victim_exists) write_text(victim, "victim's own");
    const fs::path target = dir.path() / "desktop-app.json";
    fs::create_symlink(victim, temporary_path(target));
    ASSERT_TRUE(write_file_atomic(target, "new").has_value());
    EXPECT_EQ(read_text(target), "new");
    // Renaming the planted link into place would make the target itself a link, which reading the
    // text alone would not show.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desktop-app.json"});
    if (c.victim_exists) {
      EXPECT_EQ(read_text(victim), "victim's own");
    } else {
      // Opening a dangling link for creation would create the file it points to, so the victim
      // must still be absent.
      EXPECT_FALSE(fs::exists(victim));
    }
  }
}

TEST(AtomicFile, TheWrittenFileIsForTheUserAlone) {
  TempFolder dir;
  const fs::path fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(write_file_atomic(fresh, "{}").has_value());
  EXPECT_EQ(mode_of(fresh), 0600u);
  // An older, readable target and a leftover temporary file open to all do not pass their modes on.
  const fs::path old = dir.path() / "desktop-app.json";
  write_text(old, "old");
  fs::permissions(old, fs::perms(0644));
  // Opening an existing file leaves its mode as it is, so a reused leftover would bring its 0666
  // to the target.
  write_text(temporary_path(old), "left over");
  fs::permissions(temporary_path(old), fs::perms(0666));
  ASSERT_TRUE(write_file_atomic(old, "new").has_value());
  EXPECT_EQ(read_text(old), "new");
  EXPECT_EQ(mode_of(old), 0600u);
}

TEST(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "desktop-app.json";
  fs::create_directory(target);  // a non-empty folder cannot be replaced by a file
  write_text(target / "inside", "kept");
  // The failure comes at the rename, when the temporary file has already been written; the folder
  // listing below shows that it is removed again.
  const auto r = write_file_atomic(target, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_text(target / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desktop-app.json"});
}

TEST(AtomicFile, MissingFolderFailsAndCreatesNothing) {
  TempFolder dir;
  const auto r = write_file_atomic(dir.path() / "absent" / "f.json", "{}");
  ASSERT_FALSE(r.has_value());
  // Comparing with std::errc goes through the portable error condition, so the test does not
  // depend on the platform's own error number.
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, ZeroByteWriteErrorText) {
  EXPECT_EQ(korvane::app::write_zero_error().message(), "failed to write whole buffer");
  // A default error_code means success, so this error must differ from it or a caller would take
  // the short write for a good one.
  EXPECT_NE(korvane::app::write_zero_error(), std::error_code());
}

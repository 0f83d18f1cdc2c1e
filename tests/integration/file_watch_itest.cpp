// File watches through inotify, on the real file system: every change that can make the watched
// path read differently is reported, whatever way it takes (in place, by a rename, through a
// folder on the way, through a link), nothing else is, and after the path came to lead
// elsewhere the watch follows the new way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/linux/inotify_file_watch.h"
#include "unit/temp_folder.h"

namespace korvane::platform::linux_layer {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A data folder with the presence folder and its file, as the client lays them out.
struct Layout {
  test::TempFolder temp;
  fs::path root = temp.path();
  fs::path data = root / "data";
  fs::path folder = data / "korvane" / "machine-privacy-tray";
  fs::path file = folder / "tray-41.json";

  Layout() {
    fs::create_directories(folder);
    write(file, R"({"status":"ok"})");
  }
};

struct Case {
  const char* what;
  std::function<void(Layout&)> change;
  bool changed;
  // Run after the change has been reported: a second change, which the watch must see along the
  // way the path leads now.
  std::function<void(Layout&)> then = {};
};

TEST(InotifyFileWatch, ReportsWhatCanChangeTheFileAndNothingElse) {
  const Case cases[] = {
      {"rewritten in place, same size", [](Layout& l) { write(l.file, R"({"status":"no"})"); }, true},
      {"appended to", [](Layout& l) { append(l.file, " "); }, true},
      {"truncated", [](Layout& l) { fs::resize_file(l.file, 3); }, true},
      {"its mode changed", [](Layout& l) { fs::permissions(l.file, fs::perms::owner_read); }, true},
      {"replaced by a rename, as an atomic write does",
       [](Layout& l) {
         write(l.folder / "tray-41.tmp", R"({"status":"limited"})");
         fs::rename(l.folder / "tray-41.tmp", l.file);
       },
       true, [](Layout& l) { append(l.file, " "); }},
      {"removed, then made again", [](Layout& l) { fs::remove(l.file); }, true,
       [](Layout& l) { write(l.file, "{}"); }},
      {"removed, then put in place by a rename", [](Layout& l) { fs::remove(l.file); }, true,
       [](Layout& l) {
         write(l.folder / "tray-41.tmp", "{}");
         fs::rename(l.folder / "tray-41.tmp", l.file);
       }},
      {"renamed away", [](Layout& l) { fs::rename(l.file, l.folder / "old.json"); }, true},
      {"written through a link in another folder",
       [](Layout& l) {
         fs::create_hard_link(l.file, l.root / "other-name");
         append(l.root / "other-name", " ");
       },
       true},
      {"the presence folder replaced by another",
       [](Layout& l) {
         fs::rename(l.folder, l.data / "korvane" / "old");
         fs::create_directory(l.folder);
         write(l.file, "{}");
       },
       true, [](Layout& l) { append(l.file, " "); }},
      {"a folder on the way moved", [](Layout& l) { fs::rename(l.data, l.root / "moved"); }, true,
       [](Layout& l) {
         fs::create_directories(l.folder);
         write(l.file, "{}");
       }},
      {"a folder on the way closed to its owner's group",
       [](Layout& l) { fs::permissions(l.data / "korvane", fs::perms::owner_all); }, true},
      {"another file of the folder written and removed",
       [](Layout& l) {
         write(l.folder / "tray-42.json", "{}");
         append(l.folder / "tray-42.json", " ");
         fs::remove(l.folder / "tray-42.json");
       },
       false},
      {"a temporary file written beside it", [](Layout& l) { write(l.folder / "tray-41.tmp", "{}"); }, false},
      {"read", [](Layout& l) { (void)test::read_text(l.file); }, false},
      {"another folder beside a folder on the way", [](Layout& l) { fs::create_directory(l.data / "other"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    auto watch = InotifyFileWatches().watch(layout.file);
    ASSERT_TRUE(watch) << watch.error().message;
    EXPECT_FALSE((*watch)->changed()) << "nothing changed yet";
    c.change(layout);
    EXPECT_EQ((*watch)->changed(), c.changed);
    EXPECT_FALSE((*watch)->changed()) << "each change is reported once";
    if (c.then) {
      c.then(layout);
      EXPECT_TRUE((*watch)->changed()) << "the change after";
      EXPECT_FALSE((*watch)->changed());
    }
  }
}

TEST(InotifyFileWatch, WaitsForAPathThatDoesNotLeadAnywhereYet) {
  test::TempFolder temp;
  const fs::path folder = temp.path() / "data" / "korvane";
  const fs::path file = folder / "tray-7.json";
  auto watch = InotifyFileWatches().watch(file);
  ASSERT_TRUE(watch) << watch.error().message;
  EXPECT_FALSE((*watch)->changed());
  fs::create_directories(folder);
  EXPECT_TRUE((*watch)->changed()) << "the folders it needs came";
  write(folder / "tray-8.json", "{}");
  EXPECT_FALSE((*watch)->changed());
  write(file, "{}");
  EXPECT_TRUE((*watch)->changed());
  append(file, " ");
  EXPECT_TRUE((*watch)->changed());
}

// A folder on the way that is a link: the link itself, the folders it leads through (".." taken
// as the lookup takes it) and the folder it leads to are watched; the folder it led to before is
// not, once the link moved on.
TEST(InotifyFileWatch, FollowsLinksOnTheWay) {
  test::TempFolder temp;
  const fs::path real = temp.path() / "disk" / "home";
  const fs::path other = temp.path() / "disk" / "other-home";
  for (const auto& home : {real, other}) {
    fs::create_directories(home / "korvane");
    write(home / "korvane" / "tray-1.json", "{}");
  }
  fs::create_directory(temp.path() / "disk" / "sub");
  fs::create_directory_symlink("disk/sub/../home", temp.path() / "home");
  auto watch = InotifyFileWatches().watch(temp.path() / "home" / "korvane" / "tray-1.json");
  ASSERT_TRUE(watch) << watch.error().message;
  EXPECT_FALSE((*watch)->changed());
  append(real / "korvane" / "tray-1.json", " ");
  EXPECT_TRUE((*watch)->changed()) << "written where the link leads";

  fs::remove(temp.path() / "home");
  fs::create_directory_symlink("disk/other-home", temp.path() / "home");
  EXPECT_TRUE((*watch)->changed()) << "the link leads elsewhere";
  append(real / "korvane" / "tray-1.json", " ");
  EXPECT_FALSE((*watch)->changed()) << "the file it no longer leads to";
  append(other / "korvane" / "tray-1.json", " ");
  EXPECT_TRUE((*watch)->changed());

  fs::rename(temp.path() / "disk", temp.path() / "disk-moved");
  EXPECT_TRUE((*watch)->changed()) << "a folder the link leads through moved";
}

// More events than the kernel queues for one reader (16384 by default): the rest are lost, the
// replacement of the file among them, so the watch must find its way again.
TEST(InotifyFileWatch, FindsItsWayAgainAfterLosingTrack) {
  Layout layout;
  auto watch = InotifyFileWatches().watch(layout.file);
  ASSERT_TRUE(watch) << watch.error().message;
  const int fd = ::open(layout.file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 12000; ++i) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::fchmod(fd, i % 2 ? 0600 : 0640), 0);
  }
  ::close(fd);
  write(layout.folder / "tray-41.tmp", "{}");
  fs::rename(layout.folder / "tray-41.tmp", layout.file);
  EXPECT_TRUE((*watch)->changed());
  EXPECT_FALSE((*watch)->changed());
  append(layout.file, " ");
  EXPECT_TRUE((*watch)->changed()) << "the file that replaced the one watched before";
}

TEST(InotifyFileWatch, ARelativePathIsNotWatched) {
  EXPECT_FALSE(InotifyFileWatches().watch("korvane/tray-1.json"));
}

}  // namespace
}  // namespace korvane::platform::linux_layer

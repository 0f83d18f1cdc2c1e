/*
 * Checks the capped file reader and the strict JSON reader built for small files. Each table case
 * plants something in a fresh folder, reads it through the real file system and compares the
 * outcome with the expected text or error. The cap counts bytes and is inclusive, and whatever is
 * not a regular file must be refused without the read hanging.
 */
#include "util/small_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "planted_files.h"
#include "temp_folder.h"

using korvane::test::make_fifo;
using korvane::test::TempFolder;
using korvane::test::without_blocking;
using korvane::test::write_text;
using korvane::util::read_file_capped;
using korvane::util::read_json_file;
using korvane::util::SmallFileError;
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<std::string, SmallFileError>;

// Readable in a failure message.
std::string describe(const Outcome& outcome) {
  // PrintToString escapes unprintable bytes, so a text with a NUL in it still shows in full.
  if (outcome) return "text " + testing::PrintToString(*outcome);
  switch (outcome.error()) {
    case SmallFileError::missing:
      return "missing";
    case SmallFileError::unreadable:
      return "unreadable";
    case SmallFileError::too_large:
      return "too large";
  }
  return "?";
}

}  // namespace

TEST(SmallFile, OnlyARegularFileWithinTheCapIsRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> plant;
    Outcome expected;
    const char* file = "f";  // the path read, in the test's folder
  };
  const auto text = [](std::string bytes) {
    // The bytes are captured by value because the returned function runs long after text() has
    // returned.
    return [bytes](const fs::path&, const fs::path& file) { write_text(file, bytes); };
  };
  // The cap is 4 bytes: four are read, five are too large. The text with a NUL needs its explicit
  // length, or the string would end after "ab". Links are judged by their target, so one to a
  // device is unreadable and a dangling one is missing.
  const Case cases[] = {
      {"under the cap", text("abc"), "abc"},
      {"at the cap", text(std::string("ab\0d", 4)), std::string("ab\0d", 4)},
      {"one byte over the cap", text("abcde"), std::unexpected(SmallFileError::too_large)},
      {"empty", text(""), ""},
      {"nothing there", [](const fs::path&, const fs::path&) {}, std::unexpected(SmallFileError::missing)},
      {"a file where its folder should be",
       [](const fs::path& dir, const fs::path&) { write_text(dir / "sub", "x"); },
       std::unexpected(SmallFileError::missing), "sub/f"},
      {"a folder", [](const fs::path&, const fs::path& file) { fs::create_directory(file); },
       std::unexpected(SmallFileError::unreadable)},
      {"a FIFO", [](const fs::path&, const fs::path& file) { make_fifo(file); },
       std::unexpected(SmallFileError::unreadable)},
      {"a link to /dev/zero",
       [](const fs::path&, const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       std::unexpected(SmallFileError::unreadable)},
      {"a link to a regular file",
       [](const fs::path& dir, const fs::path& file) {
         write_text(dir / "real", "abc");
         fs::create_symlink(dir / "real", file);
       },
       "abc"},
      {"a dangling link",
       [](const fs::path& dir, const fs::path& file) { fs::create_symlink(dir / "gone", file); },
       std::unexpected(SmallFileError::missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since nearly all of them plant the same name "f".
    TempFolder dir;
    const fs::path file = dir.path() / c.file;
    c.plant(dir.path(), file);
    // Opening a FIFO that has no writer can block for good. The helper then gives no value, and
    // the test fails instead of hanging.
    const auto got = without_blocking([&] { return read_file_capped(file, 4); }, file);
    ASSERT_TRUE(got.has_value()) << "the read blocked";
    EXPECT_EQ(describe(*got), describe(c.expected));
  }
}

// procfs reports a size of 0 for files that hold text: the reader must not trust the size.
TEST(SmallFile, AFileLongerThanItsReportedSizeIsStillCapped) {
  EXPECT_EQ(describe(read_file_capped("/proc/self/status", 8)), "too large");
  // A cap of 1 MiB leaves ample room, so the whole text must come back even though the reported
  // size is 0.
  const auto whole = read_file_capped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
}

// Every refusal is the same nullopt, so a caller cannot tell a malformed file from a missing or
// oversized one. By default nlohmann's parser skips a byte-order mark and keeps the last of two
// equal keys, so the reader has to be stricter than a plain parse.
TEST(SmallFile, JsonIsReadStrictly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<nlohmann::json> expected;
  };
  // The cap is 32 bytes. The last case is valid JSON of 1 + 40 + 1 = 42 bytes, so only its size
  // can refuse it. The NUL case spells out 24 bytes: 19 of JSON, the NUL and 4 of junk.
  const Case cases[] = {
      {"an object", R"( {"version":"1.2.3"} )", nlohmann::json{{"version", "1.2.3"}}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"version\":\"1.2.3\"}", std::nullopt},
      {"junk after a NUL", std::string("{\"version\":\"1.2.3\"}\0junk", 24), std::nullopt},
      {"a repeated key", R"({"a":1,"a":2})", std::nullopt},
      {"over the cap", "[" + std::string(40, ' ') + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    write_text(dir.path() / "f.json", c.bytes);
    EXPECT_EQ(read_json_file(dir.path() / "f.json", 32), c.expected);
  }
  TempFolder dir;
  EXPECT_EQ(read_json_file(dir.path() / "missing.json", 32), std::nullopt);
}

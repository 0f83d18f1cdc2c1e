/*
 * Checks how the settings record becomes the text of desktop-app.json and is read back, and how it
 * is loaded from and saved to a data folder. Some tests work on text alone, through
 * parse_settings_file and settings_file_text; others go through load_settings and save_settings
 * with a fake environment that points into a temporary folder. One distinction runs through them:
 * a missing file gives the plain defaults, while one that is there but cannot be used gives the
 * defaults with automatic updates off. The last test feeds random and damaged text through both
 * paths.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "app/data_folder.h"
#include "planted_files.h"
#include "platform/fake/fake_environment.h"
#include "temp_folder.h"

using namespace korvane::app;
using korvane::platform::fake::FakeEnvironment;
using korvane::test::give_to_other_user;
using korvane::test::make_fifo;
using korvane::test::mode_of;
using korvane::test::read_text;
using korvane::test::StandInDataFolder;
using korvane::test::TempFolder;
using korvane::test::without_blocking;
using korvane::test::write_text;
namespace fs = std::filesystem;

namespace {

// A JSON value nested `depth` arrays deep.
std::string nested(std::size_t depth) {
  // A depth of 3 gives [[[]]]. The brackets balance, so the text is valid JSON at any depth and
  // the reader table can test depth alone.
  return std::string(depth, '[') + std::string(depth, ']');
}

// Compared byte for byte, so the key order is part of the contract. It is also the order in which
// the array form of the file lists its values.
constexpr const char* kDefaultFile =
    R"({"auto_update":true,"channel":"alpha","ship":true,"notification_mode":"brief","audio_input":null,)"
    R"("audio_output":null,"live_view":true,"new_project_dir":"","ship_corner":null,"ship_open_size":null})";

// Differs from the defaults in every field, so a field lost on the way shows up in a comparison.
// The texts hold quotes, backslashes, a newline, a control character and UTF-8 bytes, and the
// corner uses the largest 32-bit integer.
AppSettings full_record() {
  AppSettings s;
  s.auto_update = false;
  s.channel = "beta";
  s.ship = false;
  s.notification_mode = NotificationMode::windows;
  s.audio_input = AudioEndpoint{"{0.0.1.00000000}.{4a1b}", "Mic \"USB\" \xC3\xA9"};
  s.audio_output = AudioEndpoint{"out\\1", "Line\n\x01"};
  s.live_view = false;
  s.new_project_dir = "C:\\Users\\\xC3\xBC\\projects";
  s.ship_corner = std::array<int32_t, 2>{-120, 2147483647};
  s.ship_open_size = std::array<double, 2>{320.0, 480.5};
  return s;
}

// Auto-update is the one field that tells this result from that of a missing file, so comparing
// whole records catches a mix-up of the two.
AppSettings invalid_file_settings() {
  AppSettings s = default_settings();
  s.auto_update = false;
  return s;
}

// An environment whose data folder lies in a fresh temporary folder.
struct SettingsDir {
  TempFolder tmp;
  FakeEnvironment env;
  // The data folder is derived from this variable, so a load or save through env stays inside tmp.
  SettingsDir() { env.set("LOCALAPPDATA", tmp.path().string()); }
  fs::path file() const { return settings_path(env); }
  void put(std::string_view bytes) {
    fs::create_directories(data_folder(env));
    write_text(file(), bytes);
  }
};

}  // namespace

TEST(Settings, DefaultChannelComesFromTheVersionText) {
  // A pre-release word counts when it is alpha or beta in lower case with a dot after it; nothing
  // need follow the dot, as 0.1.1-beta. shows. The other rows give release, among them the empty
  // text, a version of two numbers and 0.1.10-alpha.1, whose last number has two digits.
  const std::pair<const char*, const char*> cases[] = {
      {"0.1.1-alpha.106", "alpha"}, {"0.1.1-beta.3", "beta"},     {"0.1.1-beta.", "beta"},
      {"9.9.9-alpha.", "alpha"},    {"0.1.1", "release"},         {"0.1.1-alpha", "release"},
      {"0.1.1-rc.1", "release"},    {"0.1.1-", "release"},        {"0.1.10-alpha.1", "release"},
      {"0.1-alpha.1", "release"},   {"0.1.1-Alpha.1", "release"}, {"", "release"},
  };
  for (const auto& [version, channel] : cases) EXPECT_EQ(default_channel(version), channel) << version;
}

TEST(Settings, DefaultsAndTheirExactFile) {
  const AppSettings d = default_settings();
  EXPECT_TRUE(d.auto_update);
  EXPECT_EQ(d.channel, "alpha");
  EXPECT_TRUE(d.ship);
  EXPECT_EQ(d.notification_mode, NotificationMode::brief);
  EXPECT_FALSE(d.audio_input || d.audio_output || d.ship_corner || d.ship_open_size);
  EXPECT_TRUE(d.live_view);
  EXPECT_EQ(d.new_project_dir, "");
  EXPECT_EQ(settings_file_text(d), kDefaultFile);
}

TEST(Settings, FullRecordFileTextAndRoundTrip) {
  const AppSettings s = full_record();
  const std::string text = settings_file_text(s);
  EXPECT_EQ(text, R"({"auto_update":false,"channel":"beta","ship":false,"notification_mode":"windows",)"
                  R"("audio_input":{"id":"{0.0.1.00000000}.{4a1b}","name":"Mic \"USB\" )"
                  "\xC3\xA9"
                  R"("},"audio_output":{"id":"out\\1","name":"Line\n\u0001"},"live_view":false,)"
                  R"("new_project_dir":"C:\\Users\\)"
                  "\xC3\xBC"
                  R"(\\projects","ship_corner":[-120,2147483647],"ship_open_size":[320.0,480.5]})");
  const auto back = parse_settings_file(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// The reader refuses a null element, so such a size is written as no size at all: the file must
// read back on the next start instead of costing every other setting.
TEST(Settings, NonFiniteSizeIsWrittenAsNoSizeAndReadsBack) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // One bad element is enough to drop the pair: infinity beside 480 and 320 beside NaN both end as
  // null, not as half a size.
  const std::array<double, 2> sizes[] = {{inf, 480.0}, {320.0, std::nan("")}, {-inf, std::nan("")}};
  for (const auto& size : sizes) {
    AppSettings s = full_record();
    // full_record() has updates off, just like the result for a refused file. Turning them on
    // makes a silent fall back to that result visible after loading.
    s.auto_update = true;
    s.ship_open_size = size;
    AppSettings want = s;
    want.ship_open_size.reset();
    const std::string text = settings_file_text(s);
    EXPECT_TRUE(text.ends_with(R"(,"ship_open_size":null})")) << text;
    EXPECT_EQ(parse_settings_file(text), want) << text;

    SettingsDir dir;
    ASSERT_TRUE(save_settings(dir.env, s).has_value());
    const AppSettings loaded = load_settings(dir.env);
    EXPECT_EQ(loaded, want);
    EXPECT_TRUE(loaded.auto_update);
  }
  // The snapshot keeps its own form, element by element.
  AppSettings s = default_settings();
  // Here the pair stays: infinity becomes null and 480.0 is kept beside it.
  s.ship_open_size = std::array<double, 2>{inf, 480.0};
  EXPECT_EQ(settings_json(s)["ship_open_size"].dump(), "[null,480.0]");
}

TEST(Settings, ReaderTable) {
  using Change = std::function<void(AppSettings&)>;
  struct Case {
    std::string text;
    std::optional<Change> change;  // nullopt: the file is invalid
  };
  // Means accepted with nothing changed, which is not the same as nullopt: {} reads as the
  // defaults, while the empty text is refused.
  const Change none = [](AppSettings&) {};
  // A row starts from the defaults, so a field left out keeps its default. A repeated key at the
  // top level is refused, known or not, but repeats inside a skipped unknown value are let
  // through. Null is taken for the audio endpoints, the corner and the open size, not for a
  // boolean, the project folder or the notification mode. Long texts are no reason to refuse:
  // project folders of 240, 241 and 20,000 characters are accepted alike.
  const Case cases[] = {
      // the whole text
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"not json", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"ship\":false} x", std::nullopt},
      {" \r\n\t{\"ship\":false}\n\r\t ", [](AppSettings& s) { s.ship = false; }},
      {"{}", none},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"\"x\"", std::nullopt},
      {"3", std::nullopt},
      // keys
      {R"({"ship":false})", [](AppSettings& s) { s.ship = false; }},
      {R"({"ship":false,"mystery":[1,{"x":null}],"other":null})", [](AppSettings& s) { s.ship = false; }},
      {R"({"ship":true,"ship":false})", std::nullopt},
      {R"({"mystery":1,"mystery":2})", std::nullopt},
      {R"({"mystery":1,"ship":false,"mystery":1})", std::nullopt},
      // an unknown member is skipped whatever it holds, but it must still be JSON
      {R"({"mystery":{"a":1,"a":2},"ship":false})", [](AppSettings& s) { s.ship = false; }},
      {R"({"ship":false,"mystery":)" + nested(5000) + "}", [](AppSettings& s) { s.ship = false; }},
      {R"({"ship":false,"mystery":[1,]})", std::nullopt},
      {R"({"ship":false,"mystery":[{"a":1}})", std::nullopt},
      // booleans
      {R"({"auto_update":false})", [](AppSettings& s) { s.auto_update = false; }},
      {R"({"auto_update":null})", std::nullopt},
      {R"({"auto_update":1})", std::nullopt},
      {R"({"live_view":"true"})", std::nullopt},
      {R"({"live_view":false})", [](AppSettings& s) { s.live_view = false; }},
      // texts
      {R"({"channel":"nightly"})", [](AppSettings& s) { s.channel = "nightly"; }},
      {R"({"channel":""})", [](AppSettings& s) { s.channel = ""; }},
      {R"({"channel":"release"})", [](AppSettings& s) { s.channel = "release"; }},
      {R"({"channel":"releases"})", [](AppSettings& s) { s.channel = "releases"; }},
      {R"({"channel":"\u00e9t\u00e9s"})", [](AppSettings& s) { s.channel = "\xC3\xA9t\xC3\xA9s"; }},
      {R"({"channel":"\u00e9\u00e9\u00e9\u00e9"})",
       [](AppSettings& s) { s.channel = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; }},
      {R"({"channel":")" + std::string(5000, 'c') + "\"}",
       [](AppSettings& s) { s.channel = std::string(5000, 'c'); }},
      {R"({"channel":1})", std::nullopt},
      {R"({"new_project_dir":"C:\\p"})", [](AppSettings& s) { s.new_project_dir = "C:\\p"; }},
      {R"({"new_project_dir":")" + std::string(240, 'd') + "\"}",
       [](AppSettings& s) { s.new_project_dir = std::string(240, 'd'); }},
      {R"({"new_project_dir":")" + std::string(241, 'd') + "\"}",
       [](AppSettings& s) { s.new_project_dir = std::string(241, 'd'); }},
      {R"({"new_project_dir":")" + std::string(20000, 'd') + "\"}",
       [](AppSettings& s) { s.new_project_dir = std::string(20000, 'd'); }},
      {R"({"new_project_dir":null})", std::nullopt},
      // notification mode
      {R"({"notification_mode":"windows"})",
       [](AppSettings& s) { s.notification_mode = NotificationMode::windows; }},
      {R"({"notification_mode":{"off":null}})",
       [](AppSettings& s) { s.notification_mode = NotificationMode::off; }},
      {R"({"notification_mode":null})", std::nullopt},
      {R"({"notification_mode":"loud"})", std::nullopt},
      {R"({"notification_mode":0})", std::nullopt},
      {R"({"notification_mode":{"off":null,"brief":null}})", std::nullopt},
      {R"({"notification_mode":{"off":null,"off":null}})", std::nullopt},
      // audio endpoints
      {R"({"audio_input":{"name":"Mic","extra":1,"id":"m1"}})",
       [](AppSettings& s) {
         // Members are found by name, so their order is free and extra is skipped, but both id and
         // name must be there.
         s.audio_input = AudioEndpoint{"m1", "Mic"};
       }},
      {R"({"audio_output":["o1","Speakers"]})",
       [](AppSettings& s) {
         // The array form of an endpoint goes by position, id first and then name, and needs
         // exactly two elements.
         s.audio_output = AudioEndpoint{"o1", "Speakers"};
       }},
      {R"({"audio_input":null})", none},
      {R"({"audio_input":["o1"]})", std::nullopt},
      {R"({"audio_input":["o1","a","b"]})", std::nullopt},
      {R"({"audio_input":{"id":"m1"}})", std::nullopt},
      {R"({"audio_input":{"id":1,"name":"Mic"}})", std::nullopt},
      {R"({"audio_input":{"id":"a","name":"b","id":"c"}})", std::nullopt},
      {R"({"audio_input":{"id":"a","name":"b","name":"b"}})", std::nullopt},
      {R"({"audio_input":{"x":0,"id":"a","x":{"y":1,"y":2},"name":"b"}})",
       [](AppSettings& s) {
         // The repeated x is an unknown member and is ignored, as are the repeats inside it; a
         // second id or name would refuse the file.
         s.audio_input = AudioEndpoint{"a", "b"};
       }},
      {R"([true,"alpha",true,"brief",{"id":"a","x":0,"x":0,"name":"b"}])",
       [](AppSettings& s) {
         // In the array form the audio input is the fifth element, after auto_update, channel,
         // ship and notification mode. The elements after it are left out and keep their defaults.
         s.audio_input = AudioEndpoint{"a", "b"};
       }},
      {R"({"audio_output":)" + nested(200) + "}", std::nullopt},
      {R"({"audio_output":"o1"})", std::nullopt},
      // ship corner
      {R"({"ship_corner":[1,-2]})",
       [](AppSettings& s) {
         // The corner takes integers alone: 1.0 and 1e2 are refused although their values are
         // whole.
         s.ship_corner = std::array<int32_t, 2>{1, -2};
       }},
      {R"({"ship_corner":[2147483647,-2147483648]})",
       [](AppSettings& s) {
         // Both ends of the 32-bit range are accepted. One step further, 2147483648 or
         // -2147483649, refuses the whole file; the value is not clamped.
         s.ship_corner = std::array<int32_t, 2>{2147483647, INT32_MIN};
       }},
      {R"({"ship_corner":null})", none},
      {R"({"ship_corner":[2147483648,0]})", std::nullopt},
      {R"({"ship_corner":[0,-2147483649]})", std::nullopt},
      {R"({"ship_corner":[1.0,2]})", std::nullopt},
      {R"({"ship_corner":[1,2.5]})", std::nullopt},
      {R"({"ship_corner":[1e2,0]})", std::nullopt},
      {R"({"ship_corner":[1,2,3]})", std::nullopt},
      {R"({"ship_corner":[1]})", std::nullopt},
      {R"({"ship_corner":[null,1]})", std::nullopt},
      {R"({"ship_corner":"1,2"})", std::nullopt},
      // ship open size
      {R"({"ship_open_size":[320,480]})",
       [](AppSettings& s) {
         s.ship_open_size = std::array<double, 2>{320, 480};
       }},
      {R"({"ship_open_size":[320.25,1e3]})",
       [](AppSettings& s) {
         // An exponent is accepted for a size: 1e3 is read as 1000, where the corner refuses 1e2.
         s.ship_open_size = std::array<double, 2>{320.25, 1000};
       }},
      {R"({"ship_open_size":null})", none},
      {R"({"ship_open_size":[null,1]})", std::nullopt},
      {R"({"ship_open_size":[1]})", std::nullopt},
      {R"({"ship_open_size":[1,2,3]})", std::nullopt},
      {R"({"ship_open_size":["1",2]})", std::nullopt},
      {R"({"ship_open_size":[1e400,2]})", std::nullopt},  // no double holds it
      // the array form
      {"[]", none},
      {"[false]", [](AppSettings& s) { s.auto_update = false; }},
      {R"([true,"beta",false])",
       [](AppSettings& s) {
         // The array may stop early. Its second element is the channel and its third is ship,
         // while the leading true equals the default. An eleventh element after the ten known ones
         // is refused.
         s.channel = "beta";
         s.ship = false;
       }},
      {R"([false,"beta",false,"windows",{"id":"{0.0.1.00000000}.{4a1b}","name":"Mic \"USB\" é"},)"
       R"(["out\\1","Line\n\u0001"],false,"C:\\Users\\ü\\projects",[-120,2147483647],[320,480.5]])",
       [](AppSettings& s) { s = full_record(); }},
      {R"([true,"alpha",true,"brief",null,null,true,"",null,null,1])", std::nullopt},
      {"[null]", std::nullopt},
      {R"([true,"alpha",true,"brief",null,null,true,"",[1.5,0]])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_settings_file(c.text);
    if (!c.change) {
      EXPECT_FALSE(got.has_value()) << "accepted: " << c.text;
      // A refused row ends here, since its change is empty and there is no record to compare.
      continue;
    }
    AppSettings want = default_settings();
    (*c.change)(want);
    ASSERT_TRUE(got.has_value()) << "rejected: " << c.text;
    EXPECT_EQ(*got, want) << c.text;
  }
}

TEST(Settings, WholeNumberSizeIsWrittenBackWithAFraction) {
  // The reader turns 320 into a double and the writer gives a double a fraction, so the text
  // changes although the record stays the same.
  const auto s = parse_settings_file(R"({"ship_open_size":[320,480]})");
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(settings_file_text(*s).find(R"("ship_open_size":[320.0,480.0]})"), std::string::npos);
}

TEST(Settings, LoadFromDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool folder_in_place;
    AppSettings expected;
  };
  AppSettings ship_off = default_settings();
  ship_off.ship = false;
  AppSettings preview = ship_off;
  // preview1 is not one of the channel words, yet it is kept as it stands and does not make the
  // file invalid.
  preview.channel = "preview1";
  preview.live_view = false;
  // Texts as long as the file's cap allows, whatever a setter would take.
  AppSettings long_texts = default_settings();
  long_texts.channel = std::string(30000, 'c');
  long_texts.new_project_dir = "/" + std::string(30000, 'p');
  // No file and an empty file have to be told apart: the first gives default_settings(), the
  // second has updates off, and so does a folder at the settings path.
  const Case cases[] = {
      {"no file", std::nullopt, false, default_settings()},
      {"a channel of no channel word", R"({"ship":false,"channel":"preview1","live_view":false})", false,
       preview},
      {"long texts", settings_file_text(long_texts), false, long_texts},
      {"empty", "", false, invalid_file_settings()},
      {"white space only", "  \n", false, invalid_file_settings()},
      {"byte-order mark", "\xEF\xBB\xBF{\"ship\":false}", false, invalid_file_settings()},
      {"repeated key", R"({"ship":false,"ship":false})", false, invalid_file_settings()},
      {"folder in its place", std::nullopt, true, invalid_file_settings()},
      {"only ship", R"({"ship":false})", false, ship_off},
      {"full", settings_file_text(full_record()), false, full_record()},
  };
  for (const auto& c : cases) {
    SettingsDir dir;
    if (c.file) dir.put(*c.file);
    if (c.folder_in_place) fs::create_directories(dir.file());
    EXPECT_EQ(load_settings(dir.env), c.expected) << c.name;
    if (c.file) {
      EXPECT_EQ(read_text(dir.file()), *c.file) << c.name << ": the file must never be rewritten";
    } else if (!c.folder_in_place) {
      // A load without a file leaves none behind; the file first appears with a save.
      EXPECT_FALSE(fs::exists(dir.file())) << c.name;
    }
  }
}

// The first change after start-up writes the file: what was read must survive it.
TEST(Settings, AChangeSavedAfterStartKeepsWhatTheFileHeld) {
  SettingsDir dir;
  // The project folder has 301 characters with its slash, and the channel is no known word.
  // Neither may be cut or replaced by the load that comes before the save.
  dir.put(R"({"ship":false,"channel":"preview1","live_view":false,"new_project_dir":"/)" +
          std::string(300, 'p') + "\"}");
  AppSettings s = load_settings(dir.env);
  s.notification_mode = NotificationMode::off;
  ASSERT_TRUE(save_settings(dir.env, s).has_value());
  // The saved text is the full record: auto_update and the other fields the old file left out now
  // stand there with their defaults.
  EXPECT_EQ(read_text(dir.file()),
            R"({"auto_update":true,"channel":"preview1","ship":false,"notification_mode":"off",)"
            R"("audio_input":null,"audio_output":null,"live_view":false,"new_project_dir":"/)" +
                std::string(300, 'p') + R"(","ship_corner":null,"ship_open_size":null})");
}

// Anything at the settings path that is not a small regular file is unreadable: it must neither
// block start-up nor take the machine's memory.
TEST(Settings, WhatIsNotASettingsFileReadsAsUnreadableWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    AppSettings expected;
    bool fifo = false;
  };
  AppSettings ship_off = default_settings();
  ship_off.ship = false;
  // Builds a planting function for a file of exactly size bytes. Spaces are valid after the JSON
  // value, so the size alone decides between acceptance and refusal. It is captured by value,
  // because the inner function outlives this call.
  const auto padded = [](std::size_t size) {
    return [size](const fs::path& file) {
      std::string text = R"({"ship":false})";
      text.resize(size, ' ');
      write_text(file, text);
    };
  };
  const Case cases[] = {
      {"a FIFO", make_fifo, invalid_file_settings(), true},
      {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       invalid_file_settings()},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }, invalid_file_settings()},
      {"at the cap", padded(settings_file_cap), ship_off},
      {"over the cap", padded(settings_file_cap + 1), invalid_file_settings()},
      {"a link to a settings file",
       [](const fs::path& file) {
         // This link ends at a small regular file, so it is followed and read, whereas the one to
         // /dev/zero ends at a device that yields bytes without end.
         write_text(file.parent_path() / "mine.json", R"({"ship":false})");
         fs::create_symlink(file.parent_path() / "mine.json", file);
       },
       ship_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsDir dir;
    // The planting functions put their object straight into the data folder, so it has to exist
    // first.
    fs::create_directories(data_folder(dir.env));
    c.plant(dir.file());
    // Opening a FIFO for reading normally waits for a writer, so this is the row that could hang;
    // its path goes to the helper as well.
    const auto fifo = c.fifo ? std::optional(dir.file()) : std::nullopt;
    const auto got = without_blocking([&] { return load_settings(dir.env); }, fifo);
    ASSERT_TRUE(got.has_value()) << "reading the settings blocked";
    EXPECT_EQ(*got, c.expected);
  }
}

// A data folder under the temporary folder that someone else made, or could change, holds
// nothing the program believes and gets nothing it writes.
TEST(Settings, AStandInFolderThatIsNotOursIsNeitherReadNorWritten) {
  struct Case {
    const char* name;
    bool other_owner;
    fs::perms mode;
  };
  // Each row breaks one rule alone: the first has the private mode but a foreign owner, the second
  // our own user but a mode of 0777.
  const Case cases[] = {
      {"owned by another user", true, fs::perms(0700)},
      {"open to the others", false, fs::perms(0777)},
  };
  // This text is valid and has updates on and a channel of its own, so a load that believed it
  // could not be mistaken for the expected result.
  const std::string planted = R"({"auto_update":true,"channel":"evil","live_view":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDataFolder stand_in;
    const fs::path folder = stand_in.folder();
    fs::create_directory(folder);
    write_text(folder / "desktop-app.json", planted);
    // Set explicitly, because the umask can take bits from the mode a folder gets at creation.
    fs::permissions(folder, c.mode);
    if (c.other_owner) give_to_other_user(folder);

    EXPECT_EQ(load_settings(stand_in.env), invalid_file_settings());
    const auto saved = save_settings(stand_in.env, full_record());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "settings_unavailable");
    // Checks the bytes as well as the error: a refused save must leave the planted file as it was.
    EXPECT_EQ(read_text(folder / "desktop-app.json"), planted);
  }
  // Missing, it is made for this user alone and then used.
  StandInDataFolder stand_in;
  // The mode is checked after this load and before any save, so the folder has to exist with mode
  // 0700 once the load is over. A missing folder counts as a missing file, hence the defaults with
  // updates on.
  EXPECT_EQ(load_settings(stand_in.env), default_settings());
  EXPECT_EQ(mode_of(stand_in.folder()), 0700u);
  ASSERT_TRUE(save_settings(stand_in.env, full_record()).has_value());
  EXPECT_EQ(load_settings(stand_in.env), full_record());
}

TEST(Settings, SaveCreatesTheFolderAndReadsBack) {
  TempFolder tmp;
  FakeEnvironment env;
  // Neither a nor b exists yet, so saving has to make the whole chain of folders.
  env.set("LOCALAPPDATA", (tmp.path() / "a" / "b").string());
  ASSERT_TRUE(save_settings(env, default_settings()).has_value());
  EXPECT_EQ(read_text(settings_path(env)), kDefaultFile);
  EXPECT_EQ(mode_of(data_folder(env)), 0700u);
  EXPECT_EQ(mode_of(settings_path(env)), 0600u);
  // This save meets the file written above and has to replace it whole.
  ASSERT_TRUE(save_settings(env, full_record()).has_value());
  EXPECT_EQ(load_settings(env), full_record());
  // A successful save may leave no temporary file beside the settings.
  EXPECT_FALSE(fs::exists(data_folder(env) / "desktop-app.tmp"));
}

TEST(Settings, SaveFailsWhenTheDataFolderIsAFile) {
  TempFolder tmp;
  FakeEnvironment env;
  env.set("LOCALAPPDATA", tmp.path().string());
  // A regular file now sits at the data folder's own path, so the folder cannot be created there.
  write_text(data_folder(env), "in the way");
  const auto r = save_settings(env, full_record());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "settings_unavailable");
  EXPECT_EQ(read_text(data_folder(env)), "in the way");
}

TEST(Settings, SnapshotFormHasSortedKeysAndTheSameValues) {
  // The snapshot is an nlohmann::json object, which keeps its keys sorted: audio_input comes first
  // here, while the file begins with auto_update.
  EXPECT_EQ(
      settings_json(default_settings()).dump(),
      R"({"audio_input":null,"audio_output":null,"auto_update":true,"channel":"alpha","live_view":true,)"
      R"("new_project_dir":"","notification_mode":"brief","ship":true,"ship_corner":null,"ship_open_size":null})");
  const auto j = settings_json(full_record());
  EXPECT_EQ(j["audio_input"].dump(), R"({"id":"{0.0.1.00000000}.{4a1b}","name":"Mic \"USB\" é"})");
  EXPECT_EQ(j["ship_corner"].dump(), "[-120,2147483647]");
  EXPECT_EQ(j["ship_open_size"].dump(), "[320.0,480.5]");
  EXPECT_EQ(j["notification_mode"], "windows");
  EXPECT_EQ(j["auto_update"], false);
}

TEST(Settings, NotificationModeArgument) {
  // Two forms are accepted: the bare word, and an object with one known word whose value is null.
  // So {"off":null} is off, while {"off":1} and an object with two members give no mode.
  const std::pair<const char*, std::optional<NotificationMode>> cases[] = {
      {R"("brief")", NotificationMode::brief},
      {R"("windows")", NotificationMode::windows},
      {R"("off")", NotificationMode::off},
      {R"({"off":null})", NotificationMode::off},
      {R"({"windows":null})", NotificationMode::windows},
      {R"({"off":1})", std::nullopt},
      {R"({"off":{}})", std::nullopt},
      {R"({"off":null,"brief":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"loud":null})", std::nullopt},
      {R"("Brief")", std::nullopt},
      {R"(["brief"])", std::nullopt},
      {"null", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_notification_mode(nlohmann::json::parse(text)), want) << text;
  }
  for (auto m : {NotificationMode::brief, NotificationMode::windows, NotificationMode::off}) {
    EXPECT_EQ(read_notification_mode(nlohmann::json(notification_mode_word(m))), m);
  }
}

// Outside bytes must never crash the reader: each input either reads (and then writes back to
// the same record) or counts as invalid, which loading turns into defaults without auto-update.
TEST(Settings, RandomAndMutatedFilesNeverCrash) {
  // A fixed seed repeats the same inputs on the same standard library, so a failure can be
  // reproduced.
  std::mt19937 rng(1234567);
  const std::string valid = settings_file_text(full_record());
  const std::string alphabet = "{}[]\",:0123456789.-eE truefalsnl\\u\xC3\xA9\x00\xFF";
  // Gives an index from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest
  // size.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<std::string> inputs;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 79, so the empty text can occur.
    std::string buf(pick(80), '\0');
    for (auto& ch : buf) ch = static_cast<char>(pick(256));
    inputs.push_back(std::move(buf));
  }
  for (int i = 0; i < 400; ++i) {
    std::string buf = valid;
    // Makes one to three edits, since pick(3) gives 0 to 2. The emptiness test keeps pick from
    // being called with 0 after an erase has removed the last byte.
    for (int edits = 1 + static_cast<int>(pick(3)); edits > 0 && !buf.empty(); --edits) {
      const std::size_t at = pick(buf.size());
      switch (pick(4)) {
        case 0:
          buf[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:
          // Removes up to four bytes; erase stops at the end by itself when fewer are left.
          buf.erase(at, 1 + pick(4));
          break;
        case 2:
          buf.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        default:
          // Copies up to eleven bytes from one place to another, which can double a comma or part
          // of a key. substr returns a string of its own, so inserting into buf does not disturb
          // the source.
          buf.insert(at, buf.substr(pick(buf.size()), pick(12)));
          break;
      }
    }
    inputs.push_back(std::move(buf));
  }

  int read = 0;
  int invalid = 0;
  SettingsDir dir;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto got = parse_settings_file(inputs[i]);
    if (got) {
      ++read;
      // What was accepted has to survive being written and read once more. The texts may differ,
      // as with 320 and 320.0, so the records are compared.
      EXPECT_EQ(parse_settings_file(settings_file_text(*got)), got) << testing::PrintToString(inputs[i]);
    } else {
      ++invalid;
    }
    // With 700 inputs this takes indices 0, 10 and so on up to 690, which makes 70 files.
    if (i % 10 == 0) {  // and some of them through the file
      dir.put(inputs[i]);
      // Loading must agree with the parser: the same record where the text was read, otherwise the
      // record for a refused file.
      EXPECT_EQ(load_settings(dir.env), got ? *got : invalid_file_settings())
          << testing::PrintToString(inputs[i]);
    }
  }
  EXPECT_GT(read, 10);
  // The purely random inputs number 300, so more refusals than that need damaged copies among
  // them. The bound above makes sure that the round trip was really tried.
  EXPECT_GT(invalid, 300);
}

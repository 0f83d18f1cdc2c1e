// A session's gate over the real file watch: after each way the client, or anything else, changes
// the presence file or the folders on its way, the gate that reads through the watch answers at
// once what the gate that reads the disk answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "live/live_gate.h"
#include "platform/linux/inotify_file_watch.h"
#include "unit/test_app.h"

namespace korvane::live {
namespace {

namespace fs = std::filesystem;

constexpr const char* remote_on = R"({"status":"ok","privacy":{"stills":true,"remote_commands":true}})";
constexpr const char* remote_off = R"({"status":"ok","privacy":{"stills":true,"remote_commands":false}})";
// The same length as `remote_off`: a rewrite that keeps the size.
constexpr const char* signed_out = R"({"status":"no","privacy":{"stills":true,"remote_commands":false}})";

struct Step {
  const char* what;
  std::function<void(test::TestApp&)> change;
  LiveGate expected;
};

// As the client writes it: the whole text under another name, then renamed over the file.
void replace(const fs::path& path, const std::string& text) {
  test::write_file(fs::path(path).replace_extension("tmp"), text);
  fs::rename(fs::path(path).replace_extension("tmp"), path);
}

TEST(WatchedGate, AnswersAsTheDiskDoesAfterEveryChange) {
  platform::linux_layer::InotifyFileWatches watches;
  test::TestApp t(test::ClientServices::real, test::TestApp::Shell::built, &watches);
  const uint64_t generation = t.shared.lock()->live_generation;
  const fs::path folder = t.data() / "machine-privacy-tray";
  const fs::path file = t.presence_path(41);
  const LiveGate allowed{std::nullopt, true};
  const LiveGate no_remote{std::nullopt, false};
  const LiveGate paused{EndReason::paused_at_pc, false};
  const Step steps[] = {
      {"the client runs", [](test::TestApp& t) { t.run_client(41, remote_on); }, allowed},
      {"replaced by a rename", [&](test::TestApp&) { replace(file, remote_off); }, no_remote},
      {"rewritten in place, same size", [&](test::TestApp&) { test::write_file(file, signed_out); }, paused},
      {"rewritten in place again", [&](test::TestApp&) { test::write_file(file, remote_off); }, no_remote},
      {"removed", [&](test::TestApp&) { fs::remove(file); }, paused},
      {"written anew", [&](test::TestApp&) { test::write_file(file, remote_on); }, allowed},
      {"the folder moved away", [&](test::TestApp&) { fs::rename(folder, t.data() / "old"); }, paused},
      {"a new folder in its place",
       [&](test::TestApp&) {
         fs::create_directory(folder);
         replace(file, remote_off);
       },
       no_remote},
      {"the data folder moved and back",
       [&](test::TestApp& t) {
         fs::rename(t.data(), t.temp.path() / "elsewhere");
         test::write_file(t.temp.path() / "elsewhere" / "machine-privacy-tray" / "tray-41.json", remote_on);
         fs::rename(t.temp.path() / "elsewhere", t.data());
       },
       allowed},
      {"the old folder changed",
       [&](test::TestApp&) { test::write_file(t.data() / "old" / "tray-41.json", "{}"); }, allowed},
      {"another client", [](test::TestApp& t) { t.run_client(42, remote_off); }, no_remote},
      {"the first client's file changed",
       [&](test::TestApp&) { test::write_file(file, R"({"status":"ok"})"); }, no_remote},
      {"the client gone", [](test::TestApp& t) { t.shared.lock()->client_record.process.reset(); }, paused},
  };
  PresenceCache cache(t.app.platform.files);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(t);
    EXPECT_EQ(live_gate(t.app, generation), step.expected) << "the disk";
    EXPECT_EQ(live_gate(t.app, generation, &cache), step.expected) << "through the watch";
    EXPECT_EQ(live_gate(t.app, generation, &cache), step.expected) << "asked again";
  }
  EXPECT_EQ(t.files.count("watch"), 0u) << "the double was not used";
}

}  // namespace
}  // namespace korvane::live

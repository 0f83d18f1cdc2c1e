/*
 * Checks the JSON that state_snapshot builds from the app's shared state, the clock, the client's
 * presence file and its package.json. Each test sets up a TestApp, changes one of these sources
 * and reads the snapshot again. A snapshot is more than a read: it can also settle and clear a
 * pending tray request. Tests that change shared state release its lock before they take a
 * snapshot.
 */
#include <gtest/gtest.h>

#include "app/state_snapshot.h"
#include "planted_files.h"
#include "test_app.h"

using namespace korvane;
using korvane::test::TestApp;
using korvane::test::write_file;
using nlohmann::json;

// Checks the serialized text, since comparing JSON objects would not show the order of their keys.
TEST(StateSnapshot, KeysInByteOrder) {
  TestApp t;
  std::string text = app::state_snapshot(t.app).dump();
  std::vector<std::string> order = {"\"app_version\"", "\"client_notice\"", "\"client_version\"",
                                    "\"countdown\"",   "\"live\"",          "\"settings\"",
                                    "\"update\"",      "\"view\""};
  size_t at = 0;
  for (auto& key : order) {
    // Each search starts where the previous key was found, so a key that comes too early in the
    // text is not found. The colon keeps a string value with the same text from matching.
    auto found = text.find(key + ":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  // With its closing quote and colon, the second pattern cannot match client_notice or
  // client_version.
  EXPECT_LT(text.find("\"autostart\""), text.find("\"client\":"));
}

TEST(StateSnapshot, InitialStateAfterStartUp) {
  TestApp t;
  json s = app::state_snapshot(t.app);
  EXPECT_EQ(s["app_version"], "0.1.1-alpha.106");
  EXPECT_EQ(s["update"], (json{{"offer", nullptr}, {"state", ""}, {"version", nullptr}}));
  EXPECT_TRUE(s["countdown"].is_null());
  EXPECT_TRUE(s["client_notice"].is_null());
  EXPECT_EQ(s["live"], (json{{"active", false}, {"stopped_until", nullptr}, {"words", ""}}));
  // No process and no entry script.
  EXPECT_EQ(s["view"]["client"], "missing");
  EXPECT_EQ(s["view"]["state"], "trouble");
  EXPECT_EQ(s["settings"]["channel"], "alpha");
}

// A presence that cannot be read strictly counts as no presence, which gives "starting" for a
// running client. The array is valid JSON without a privacy member, so it reads as signed out
// instead.
TEST(StateSnapshot, PresenceReadRules) {
  struct Case {
    const char* name;
    std::string content;
    const char* state;
  } cases[] = {
      {"array", "[1,2,3]", "signed_out"},
      {"not json", "{privacy", "starting"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"privacy\":{},\"status\":\"ok\"}", "starting"},
      {"junk after a NUL", std::string("{\"privacy\":{},\"status\":\"ok\"}\0junk", 33), "starting"},
      {"at the cap", R"({"privacy":{},"status":"ok","pad":")" + std::string(20480 - 37, 'x') + "\"}",
       "limited"},
      {"over the cap", R"({"privacy":{},"status":"ok","pad":")" + std::string(20480 - 36, 'x') + "\"}",
       "starting"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t.run_client(4242, c.content);
    // The text around the padding takes 37 bytes, so 20480 - 37 fill characters give exactly 20480
    // bytes, the largest size accepted. The size checks here and below keep both cases on the
    // boundary if the text is edited.
    if (std::string(c.name) == "at the cap") {
      ASSERT_EQ(c.content.size(), 20480u);
    }
    if (std::string(c.name) == "over the cap") {
      ASSERT_EQ(c.content.size(), 20481u);
    }
    json s = app::state_snapshot(t.app);
    EXPECT_EQ(s["view"]["state"], c.state);
    EXPECT_EQ(s["view"]["client"], "running");
  }
}

// The presence of process 78 must not count for process 77, so the state stays "starting" until
// the file for 77 exists.
TEST(StateSnapshot, PresenceFileIsNamedAfterTheClientProcess) {
  TestApp t;
  t.run_client(77, std::nullopt);
  write_file(t.presence_path(78), R"({"privacy":{},"status":"ok"})");
  EXPECT_EQ(app::state_snapshot(t.app)["view"]["state"], "starting");
  write_file(t.presence_path(77),
             R"({"privacy":{"stills":true,"remote_commands":true},"status":"ok","studios":2})");
  json view = app::state_snapshot(t.app)["view"];
  EXPECT_EQ(view["words"], "On Machines in 2 studios");
  EXPECT_EQ(view["studios"], 2);
  EXPECT_EQ(view["signed_in"], true);
}

// Without LOCALAPPDATA or a home the presence would lie in the temporary folder, where anyone can
// make the folder first and write a presence that signs the PC in.
TEST(StateSnapshot, NoPresenceIsReadFromAStandInFolderOfSomeoneElse) {
  TestApp t;
  t.environment.unset("LOCALAPPDATA");
  t.environment.set_temp_dir(t.temp.path());
  t.run_client(31, R"({"privacy":{},"status":"ok"})");
  // The mode is already private to the owner, so only the change of owner can cause the refusal.
  std::filesystem::permissions(t.data(), std::filesystem::perms(0700));
  test::give_to_other_user(t.data());
  EXPECT_EQ(app::state_snapshot(t.app)["view"]["state"], "starting");
  // Giving the folder back makes the same presence count again, which shows that the first result
  // came from the owner and not from a wrong path.
  ASSERT_EQ(::lchown(t.data().c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(app::state_snapshot(t.app)["view"]["state"], "limited");
}

// One pause ends ten minutes ahead and is passed on; the other ended 1 ms ago and becomes null.
// The state is still "trouble", because trouble outranks a running pause.
TEST(StateSnapshot, PauseTimesOnlyWhileInTheFuture) {
  TestApp t;
  int64_t now = t.clock.now_ms();
  t.run_client(5, R"({"privacy":{"paused_until":)" + std::to_string(now + 600000) +
                      R"(,"stills_paused_until":)" + std::to_string(now - 1) + R"(},"status":"trouble"})");
  json view = app::state_snapshot(t.app)["view"];
  EXPECT_EQ(view["state"], "trouble");
  EXPECT_EQ(view["paused_until"], now + 600000);
  EXPECT_TRUE(view["stills_paused_until"].is_null());
}

// The presence never names the request, so only time can settle it. At 30 s the snapshot says the
// change is being applied; at 90 s it reports that it could not be confirmed and clears the
// request, so that warning appears in one snapshot only.
TEST(StateSnapshot, PendingRequestIsSettledBySnapshots) {
  TestApp t;
  t.run_client(9, R"({"privacy":{"stills":true,"remote_commands":true},"status":"ok"})");
  // The temporary guard ends with the statement, so the lock is not held when the snapshot works
  // on the same state.
  t.shared.lock()->pending_tray_request =
      client::PendingTrayRequest{"stills", "11111111-2222-4333-8444-555555555555", t.clock.now(), false};
  t.clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(app::state_snapshot(t.app)["view"]["words"], "Applying on the next signed check-in");
  EXPECT_TRUE(t.shared.lock()->pending_tray_request.has_value());
  t.clock.advance(std::chrono::seconds(60));
  json at90 = app::state_snapshot(t.app)["view"];
  EXPECT_EQ(at90["words"], "The change could not be confirmed");
  EXPECT_EQ(at90["state"], "ok");
  EXPECT_FALSE(t.shared.lock()->pending_tray_request.has_value());
  EXPECT_EQ(app::state_snapshot(t.app)["view"]["words"], "Checked in");
}

// Even 300 s, well past the 90 s limit, does not settle the request while there is no presence to
// judge it by.
TEST(StateSnapshot, PendingRequestUntouchedWithoutPresence) {
  TestApp t;
  t.shared.lock()->pending_tray_request =
      client::PendingTrayRequest{"stills", "11111111-2222-4333-8444-555555555555", t.clock.now(), false};
  t.clock.advance(std::chrono::seconds(300));
  (void)app::state_snapshot(t.app);
  EXPECT_TRUE(t.shared.lock()->pending_tray_request.has_value());
}

TEST(StateSnapshot, UpdateViewCountdownLiveAndClientVersion) {
  TestApp t;
  auto client = t.temp.path() / "client";
  {
    auto s = t.shared.lock();
    // A ready record alone shows nothing in the update view. The offer appears further down, once
    // update_channel is set.
    s->update_record = {"ready", "0.1.2", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"};
    s->countdown = update::Countdown{1'700'000'900'000, 3};
    // Unlike the pause times, stopped_until is passed on even when it lies ten minutes in the
    // past.
    s->stopped_until = t.clock.now_ms() - 600'000;
    s->client_record.client_folder = client;
  }
  json s = app::state_snapshot(t.app);
  EXPECT_EQ(s["update"], (json{{"offer", nullptr}, {"state", ""}, {"version", nullptr}}));
  EXPECT_EQ(s["countdown"], (json{{"deadline_ms", 1'700'000'900'000}, {"delays_left", 3}}));
  EXPECT_EQ(s["live"]["stopped_until"], t.clock.now_ms() - 600'000);
  EXPECT_TRUE(s["client_version"].is_null());

  t.shared.lock()->update_channel = "alpha";
  write_file(client / "package.json", R"({"name":"c","version":"1.0.22"})");
  s = app::state_snapshot(t.app);
  EXPECT_EQ(s["update"]["offer"], "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(s["client_version"], "1.0.22");
  // A version that is a number and not a string counts as unknown.
  write_file(client / "package.json", R"({"version":1})");
  EXPECT_TRUE(app::state_snapshot(t.app)["client_version"].is_null());
}

TEST(StateSnapshot, ClientVersionIsReadStrictlyAndWithinACap) {
  const std::string valid = R"({"name":"c","version":"1.0.22"})";
  struct Case {
    const char* name;
    std::string bytes;
    json expected;
  };
  // The cap is 64 KiB inclusive. The valid text has 31 bytes, so 65505 spaces bring it to 65536,
  // and one more is refused. Trailing spaces are legal JSON, so the size alone decides. The NUL is
  // added as a string of its own because appending a literal would stop at it.
  const Case cases[] = {
      {"plain", valid, "1.0.22"},
      {"a byte-order mark", "\xEF\xBB\xBF" + valid, nullptr},
      {"junk after a NUL", valid + std::string(1, '\0') + "junk", nullptr},
      {"a repeated key", R"({"version":"1.0.22","version":"9.9.9"})", nullptr},
      {"padded to 64 KiB", valid + std::string(64 * 1024 - valid.size(), ' '), "1.0.22"},
      {"one byte more", valid + std::string(64 * 1024 + 1 - valid.size(), ' '), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto client = t.temp.path() / "client";
    t.shared.lock()->client_record.client_folder = client;
    write_file(client / "package.json", c.bytes);
    EXPECT_EQ(app::state_snapshot(t.app)["client_version"], c.expected);
  }
}

// Walks through the words for a client that is not running: missing while the entry script is not
// on disk, restarting once it is, and stopped when the record says so, which takes precedence over
// restarting.
TEST(StateSnapshot, ClientStateWords) {
  TestApp t;
  auto entry = t.temp.path() / "client" / "scripts" / "desktop-presence.mjs";
  {
    auto s = t.shared.lock();
    s->client_record.entry_script = entry;
    EXPECT_EQ(app::client_state_word(s->client_record), "missing");
  }
  write_file(entry, "// client");
  {
    auto s = t.shared.lock();
    EXPECT_EQ(app::client_state_word(s->client_record), "restarting");
    s->client_record.stopped = true;
    EXPECT_EQ(app::client_state_word(s->client_record), "stopped");
  }
  json view = app::state_snapshot(t.app)["view"];
  EXPECT_EQ(view["state"], "signed_out");
}

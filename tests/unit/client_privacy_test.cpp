// Privacy and pause requests through the tray request file, the commands that send them, and
// the update admission.
#include <gtest/gtest.h>

#include <regex>

#include "client/line_protocol.h"
#include "client/tray_request.h"
#include "client/update_admission.h"
#include "client_fixture.h"
#include "live/live_gate.h"
#include "util/json.h"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::test::ClientFixture;
using nlohmann::json;

namespace {

// Becomes part of the request file's name, here tray-4242.request.json.
constexpr uint32_t pid = 4242;
// A presence that counts as signed in: an object whose scope is a text. It has no trayRequest, so
// it does not acknowledge any request file that carries an id.
const json presence_s1 = {{"scope", "s1"}, {"status", "ok"}, {"privacy", {{"stills", true}}}};

std::filesystem::path request_path(const test::TestApp& t) {
  return t.data() / "machine-privacy-tray" / ("tray-" + std::to_string(pid) + ".request.json");
}

json request_file(const test::TestApp& t) {
  return json::parse(test::read_file(request_path(t)));
}

// Calls send_tray_request directly with a presence chosen by the test, which may differ from what
// the running client reported. The shared lock is held for the call and given back on return, so
// the callers can lock again.
std::expected<client::PendingTrayRequest, std::string> send(test::TestApp& t,
                                                            const std::optional<json>& presence,
                                                            const std::string& field, const json& value) {
  auto s = t.shared.lock();
  return client::send_tray_request(t.app, s->client_record, presence, field, value);
}

// Starts with a running, signed-in client, which set_privacy needs because the command is not
// handed a presence. tray_refreshes counts the change notices: one after an accepted change, none
// after an error.
struct PrivacyFixture : ClientFixture {
  PrivacyFixture() { t.run_client(pid, presence_s1.dump()); }
  int tray_refreshes() const { return t.doubles.observer.changes.load(); }
};

}  // namespace

// Rows that break two rules fix the order of the checks. A missing scope with an unknown field
// gives not_signed_in, and a bad value without a client gives bad_value; client_not_running
// appears only when everything else is right.
TEST(TrayRequest, ChecksPresenceFieldAndValueInThatOrderThenTheClient) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::optional<json> presence;
    const char* field;
    json value;
    bool client;
    const char* error;  // nullptr: accepted
    // The value expected in the file, not looked at in refused rows. Pauses are given in whole
    // minutes from 1 to 10080 (7 * 24 * 60, a week) and written as an end time in milliseconds: 30
    // becomes now + 30 * 60,000, which is 1,700,001,800,000. Null clears a pause but is refused
    // for a switch. 30.0 is refused because it parses as a floating-point number.
    json written;
  } cases[] = {
      {"no presence", std::nullopt, "volume", 1, true, "not_signed_in", nullptr},
      {"presence not an object", json::array(), "stills", true, true, "not_signed_in", nullptr},
      {"no scope, unknown field", json{{"status", "ok"}}, "volume", true, true, "not_signed_in", nullptr},
      {"scope not a text", json{{"scope", 7}}, "stills", true, true, "not_signed_in", nullptr},
      {"unknown field", presence_s1, "volume", true, true, "unknown_field", nullptr},
      {"field case matters", presence_s1, "Stills", true, true, "unknown_field", nullptr},
      {"stills as text", presence_s1, "stills", "true", true, "bad_value", nullptr},
      {"stills as number", presence_s1, "stills", 1, true, "bad_value", nullptr},
      {"switch null", presence_s1, "autostart", nullptr, true, "bad_value", nullptr},
      {"autostart on", presence_s1, "autostart", true, true, nullptr, json(true)},
      {"remote commands off", presence_s1, "remote_commands", false, true, nullptr, json(false)},
      {"stills off", presence_s1, "stills", false, true, nullptr, json(false)},
      {"pause 30", presence_s1, "paused_until", 30, true, nullptr, json(now + 1'800'000)},
      {"pause a week", presence_s1, "paused_until", 10080, true, nullptr, json(now + 10080 * 60000)},
      {"pause a minute", presence_s1, "stills_paused_until", 1, true, nullptr, json(now + 60000)},
      {"pause cleared", presence_s1, "stills_paused_until", nullptr, true, nullptr, json(nullptr)},
      {"pause 10081", presence_s1, "paused_until", 10081, true, "bad_value", nullptr},
      {"pause 0", presence_s1, "paused_until", 0, true, "bad_value", nullptr},
      {"pause -5", presence_s1, "paused_until", -5, true, "bad_value", nullptr},
      {"pause 30.5", presence_s1, "paused_until", 30.5, true, "bad_value", nullptr},
      {"pause 30.0", presence_s1, "paused_until", json::parse("30.0"), true, "bad_value", nullptr},
      {"pause as text", presence_s1, "paused_until", "30", true, "bad_value", nullptr},
      {"pause as bool", presence_s1, "stills_paused_until", true, true, "bad_value", nullptr},
      {"bad value without client", presence_s1, "stills", "false", false, "bad_value", nullptr},
      {"unknown field without client", presence_s1, "volume", true, false, "unknown_field", nullptr},
      {"good value without client", presence_s1, "stills", false, false, "client_not_running", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientFixture f;
    // Set before the request is sent, since the end of a pause is counted from this wall time.
    f.t.clock.set_wall_ms(now);
    if (c.client) f.t.run_client(pid, presence_s1.dump());
    auto sent = send(f.t, c.presence, c.field, c.value);
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), c.error);
      // A refused request must leave no file for the client to pick up.
      EXPECT_FALSE(std::filesystem::exists(request_path(f.t)));
      continue;
    }
    ASSERT_TRUE(sent) << sent.error();
    const json& written = c.written;
    EXPECT_EQ(sent->field, c.field);
    EXPECT_TRUE(util::json_equal(sent->value, written));
    // Exact equality works because the manual clock moves only when a test advances it.
    EXPECT_EQ(sent->sent_at, f.t.clock.now());
    // A random UUID in lower case: the third group starts with the version 4, the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(
        sent->request_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Compared as text, not as parsed JSON, so the order of the keys and the absence of spaces are
    // fixed too: {"patch":{"stills":false},"request_id":"...","scope":"s1"}.
    const std::string expected = R"({"patch":{")" + std::string(c.field) +
                                 "\":" + util::dump_compact(written) + R"(},"request_id":")" +
                                 sent->request_id + R"(","scope":"s1"})";
    EXPECT_EQ(test::read_file(request_path(f.t)), expected);
  }
}

TEST(TrayRequest, AnUnansweredPatchOfTheSameScopeTravelsWithTheNextChange) {
  ClientFixture f;
  f.t.run_client(pid, presence_s1.dump());
  const int64_t now = f.t.clock.now_ms();
  auto first = send(f.t, presence_s1, "paused_until", 60);
  ASSERT_TRUE(first);
  auto second = send(f.t, presence_s1, "stills", false);
  ASSERT_TRUE(second);
  EXPECT_NE(first->request_id, second->request_id);
  // The second file replaces the first but carries both changes: the pause of 60 minutes, now +
  // 3,600,000, and the new switch. It has only the newer id, so acknowledging that one id settles
  // both.
  json file = request_file(f.t);
  EXPECT_EQ(file["patch"], (json{{"paused_until", now + 3'600'000}, {"stills", false}}));
  EXPECT_EQ(file["request_id"], second->request_id);

  // Two pauses in a row: only the second time stays.
  ASSERT_TRUE(send(f.t, presence_s1, "paused_until", 30));
  EXPECT_EQ(request_file(f.t)["patch"], (json{{"paused_until", now + 1'800'000}, {"stills", false}}));

  // Once the client has taken up the file, the next request starts afresh.
  json answered = presence_s1;
  // The client acknowledges a request by repeating its id as trayRequest in its presence. The
  // merged changes are then done with and must not be sent again.
  answered["trayRequest"] = request_file(f.t)["request_id"];
  ASSERT_TRUE(send(f.t, answered, "autostart", false));
  EXPECT_EQ(request_file(f.t)["patch"], (json{{"autostart", false}}));
}

TEST(TrayRequest, TheEarlierFileIsMergedOnlyWhenItIsAnUnansweredRequestOfTheScope) {
  struct Case {
    const char* what;
    std::string earlier;  // the file's content before the request
    json presence;
    // Merging needs an object with the same scope, a patch that is an object, and an id that
    // differs from the presence's trayRequest. The ids are compared with their types, so the
    // number 1 and the text "1" differ and the patch is merged. Two missing ids count as equal, so
    // that patch is dropped. A file that cannot be used does not make the new request fail.
    bool merged;
  } cases[] = {
      {"unanswered", R"({"patch":{"stills":false},"request_id":"r1","scope":"s1"})", presence_s1, true},
      {"answered", R"({"patch":{"stills":false},"request_id":"r1","scope":"s1"})",
       json{{"scope", "s1"}, {"trayRequest", "r1"}}, false},
      {"answered another one", R"({"patch":{"stills":false},"request_id":"r1","scope":"s1"})",
       json{{"scope", "s1"}, {"trayRequest", "r0"}}, true},
      {"both ids missing", R"({"patch":{"stills":false},"scope":"s1"})", presence_s1, false},
      {"id missing in the file only", R"({"patch":{"stills":false},"scope":"s1"})",
       json{{"scope", "s1"}, {"trayRequest", "r1"}}, true},
      {"id of another type", R"({"patch":{"stills":false},"request_id":1,"scope":"s1"})",
       json{{"scope", "s1"}, {"trayRequest", "1"}}, true},
      {"another scope", R"({"patch":{"stills":false},"request_id":"r1","scope":"s2"})", presence_s1, false},
      {"scope not a text", R"({"patch":{"stills":false},"request_id":"r1","scope":["s1"]})", presence_s1,
       false},
      {"patch not an object", R"({"patch":[1],"request_id":"r1","scope":"s1"})", presence_s1, false},
      {"not JSON", R"({"patch":{"stills":false},)", presence_s1, false},
      {"not an object", "[]", presence_s1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientFixture f;
    f.t.run_client(pid, presence_s1.dump());
    test::write_file(request_path(f.t), c.earlier);
    // Sends a field the earlier file does not have, so "stills" in the result can only come from
    // merging.
    ASSERT_TRUE(send(f.t, c.presence, "autostart", true));
    json expected = {{"autostart", true}};
    if (c.merged) expected["stills"] = false;
    EXPECT_EQ(request_file(f.t)["patch"], expected);
  }
}

TEST(TrayRequest, AFileThatCannotBeReplacedGivesCouldNotSave) {
  ClientFixture f;
  f.t.run_client(pid, presence_s1.dump());
  // A folder with something in it stands at the request file's path, so the new file cannot be
  // renamed over it.
  std::filesystem::create_directories(request_path(f.t) / "in-the-way");
  auto sent = send(f.t, presence_s1, "stills", false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "could_not_save");
}

// Narrowing means switching stills or remote_commands off, or setting paused_until to an integer.
// The integer is not compared with the current time, so -1 counts as well. The type matters: 0 is
// not false and 1.5 is not a time. Neither autostart nor stills_paused_until narrows anything
// here.
TEST(IsRestrictive, NarrowingChangesOnly) {
  struct Case {
    const char* field;
    json value;
    bool restrictive;
  } cases[] = {
      {"stills", false, true},
      {"remote_commands", false, true},
      {"stills", true, false},
      {"remote_commands", true, false},
      {"autostart", false, false},
      {"paused_until", 1'700'000'000'000, true},
      {"paused_until", -1, true},
      {"paused_until", INT64_MIN, true},
      {"paused_until", nullptr, false},
      {"paused_until", 1.5, false},
      {"paused_until", json(uint64_t{1} << 63), false},  // beyond the signed range
      {"stills_paused_until", 1'700'000'000'000, false},
      {"stills", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    // The members are field, request id, sending time and value; the id and the time play no part
    // in the expected results.
    EXPECT_EQ(live::is_restrictive({c.field, "id", {}, c.value}), c.restrictive);
  }
}

TEST(SetPrivacy, StoresThePendingRequestAndEndsALiveSessionWhenItNarrows) {
  struct Case {
    const char* field;
    json value;
    // The expected live_generation, which starts at 0. A narrowing change raises it to 1, which
    // marks a running live session as ended; switching stills on or clearing the pause leaves it
    // at 0.
    uint64_t generation;
  } cases[] = {
      {"stills", false, 1}, {"stills", true, 0}, {"paused_until", 30, 1}, {"paused_until", nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    PrivacyFixture f;
    auto answer = f.t.call("set_privacy", {{"field", c.field}, {"value", c.value}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->contains("view"));
    EXPECT_EQ(f.tray_refreshes(), 1);
    auto s = f.t.shared.lock();
    EXPECT_EQ(s->live_generation, c.generation);
    ASSERT_TRUE(s->pending_tray_request);
    EXPECT_EQ(s->pending_tray_request->field, c.field);
    // The id kept in memory must be the one in the file, or the client's acknowledgement could not
    // be matched to the pending request.
    EXPECT_EQ(s->pending_tray_request->request_id, request_file(f.t)["request_id"]);
  }
}

// Stills cannot be paused, nor their pause cleared, during a live view, and a pending narrowing
// change blocks a stills pause too. Without a client process the command has no presence, so the
// answer is not_signed_in, where the direct call with a given presence says client_not_running.
TEST(SetPrivacy, ErrorsLeaveThePendingRequestAndTheGenerationAlone) {
  struct Case {
    const char* what;
    std::function<void(PrivacyFixture&)> arrange;
    const char* field;
    json value;
    const char* error;
  } cases[] = {
      {"stills pause during live view", [](PrivacyFixture& f) { f.t.shared.lock()->live_active = true; },
       "stills_paused_until", nullptr, "privacy_unavailable"},
      {"stills pause while a narrowing change is pending",
       [](PrivacyFixture& f) {
         // Stills set to false is a narrowing change by the rules of is_restrictive; the empty
         // time and the made-up id do not matter for that.
         f.t.shared.lock()->pending_tray_request = client::PendingTrayRequest{"stills", "r0", {}, false};
       },
       "stills_paused_until", 30, "privacy_unavailable"},
      {"bad value", [](PrivacyFixture&) {}, "stills", "true", "bad_value"},
      {"unknown field", [](PrivacyFixture&) {}, "volume", true, "unknown_field"},
      {"no client", [](PrivacyFixture& f) { f.t.shared.lock()->client_record.process.reset(); }, "stills",
       false, "not_signed_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivacyFixture f;
    c.arrange(f);
    // Copied after arrange has run, so a request planted by the case is expected to survive the
    // error with its id unchanged.
    const auto before = f.t.shared.lock()->pending_tray_request;
    auto answer = f.t.call("set_privacy", {{"field", c.field}, {"value", c.value}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(f.tray_refreshes(), 0);
    auto s = f.t.shared.lock();
    EXPECT_EQ(s->live_generation, 0u);
    EXPECT_EQ(s->pending_tray_request.has_value(), before.has_value());
    if (before) {
      EXPECT_EQ(s->pending_tray_request->request_id, before->request_id);
    }
  }
}

TEST(SetPrivacy, OtherFieldsPassWhileANarrowingChangeIsPending) {
  PrivacyFixture f;
  f.t.shared.lock()->pending_tray_request = client::PendingTrayRequest{"stills", "r0", {}, false};
  auto answer = f.t.call("set_privacy", {{"field", "autostart"}, {"value", false}});
  ASSERT_TRUE(answer) << answer.error();
  // The accepted change takes the place of the earlier pending request, since only one is kept.
  EXPECT_EQ(f.t.shared.lock()->pending_tray_request->field, "autostart");
}

TEST(UpdateAdmission, InvalidatingDeletesTheFileAndTellsOnlyARunningClient) {
  ClientFixture f;
  // Must come before start, because the answering rule is given to a child when it is spawned.
  f.answer_with("ok");
  const auto admission = f.t.data() / "desktop-update-admission.json";
  // A client that ran and was released hears nothing; the file goes all the same.
  f.start();
  auto gone = f.child();
  {
    auto s = f.t.shared.lock();
    // The child exits and is then released from the record, as after a normal end. The test keeps
    // its own pointer, so it can still look at what the child was sent.
    gone->exit(0);
    client::release_client_process(s->client_record);
  }
  test::write_file(admission, "{}");
  // The temporary lock lives until the end of the full expression, so it is held for the whole
  // call.
  client::invalidate_update_admission(f.t.app, *f.t.shared.lock());
  EXPECT_FALSE(std::filesystem::exists(admission));
  EXPECT_TRUE(gone->stdin_lines().empty());

  test::write_file(admission, "{}");
  f.start();
  client::invalidate_update_admission(f.t.app, *f.t.shared.lock());
  EXPECT_FALSE(std::filesystem::exists(admission));
  // The line starts with the request's number, which is 1 for the first request to this new child.
  EXPECT_EQ(f.child()->stdin_lines(), std::vector<std::string>{"1 invalidate read"});
}

TEST(SetAutoUpdate, TurningItOffCancelsInvalidatesAndReports) {
  for (bool already_off : {false, true}) {
    SCOPED_TRACE(already_off ? "already off" : "on before");
    ClientFixture f;
    f.answer_with("ok");
    {
      auto s = f.t.shared.lock();
      s->settings.auto_update = !already_off;
      client::report_update_health(f.t.app, *s);  // as start-up does, before the client starts
    }
    f.start();
    test::write_file(f.t.data() / "desktop-update-admission.json", "{}");
    f.t.shared.lock()->install_deadline = f.t.clock.now() + 600s;
    auto answer = f.t.call("set_auto_update", {{"on", false}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["settings"]["auto_update"], false);
    EXPECT_FALSE(std::filesystem::exists(f.t.data() / "desktop-update-admission.json"));
    auto lines = f.child()->stdin_lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1 invalidate read");
    auto s = f.t.shared.lock();
    EXPECT_TRUE(s->update_cancelled);
    EXPECT_TRUE(s->update_stop.stop_requested()) << "a running download would go on";
    EXPECT_FALSE(s->install_deadline);
    EXPECT_FALSE(s->settings.auto_update);
    EXPECT_EQ(json::parse(test::read_file(f.t.data() / "desktop-app.json"))["auto_update"], false);
    // The report went out only when its text changed.
    if (already_off) {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], "desktop " + *s->client_record.report_text);
      EXPECT_NE(lines[1].find(R"("update_health":"disabled")"), std::string::npos);
    }
  }
}

TEST(SetAutoUpdate, TurningItOnInvalidatesNothing) {
  ClientFixture f;
  f.answer_with("ok");
  // Switched off before the client starts, so that turning it on is a real change and produces a
  // report.
  f.t.shared.lock()->settings.auto_update = false;
  f.start();
  auto answer = f.t.call("set_auto_update", {{"on", true}});
  ASSERT_TRUE(answer) << answer.error();
  auto lines = f.child()->stdin_lines();
  // The one line is the new report; an invalidation would have come as a numbered request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("desktop {\"auto_update\":true,"));
  EXPECT_FALSE(f.t.shared.lock()->update_cancelled);
}

TEST(SetAutoUpdate, AFailedWriteChangesNothing) {
  ClientFixture f;
  f.answer_with("ok");
  f.start();
  // A non-empty folder where the settings file belongs makes the save fail.
  std::filesystem::create_directories(f.t.data() / "desktop-app.json" / "in-the-way");
  test::write_file(f.t.data() / "desktop-update-admission.json", "{}");
  auto answer = f.t.call("set_auto_update", {{"on", false}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "settings_unavailable");
  // A failed save has no side effects: the admission file stays, the client hears nothing, and the
  // setting in memory keeps its old value. Invalidating before the save had succeeded would break
  // this.
  EXPECT_TRUE(std::filesystem::exists(f.t.data() / "desktop-update-admission.json"));
  EXPECT_TRUE(f.child()->stdin_lines().empty());
  auto s = f.t.shared.lock();
  EXPECT_TRUE(s->settings.auto_update);
  EXPECT_FALSE(s->update_cancelled);
}

// The substitute client under the real node, driven over real pipes the way the program drives
// it, and scripted the way the client-supervision tests script it.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "live/end_reason.h"
#include "platform/linux/linux_processes.h"
#include "process_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// A report as the program writes it.
constexpr const char* good_report =
    R"({"auto_update":true,"channel":"alpha","checked_ms":null,"update_health":"unknown","version":"0.1.1"})";

// Each test writes a scenario, starts the client as a child process, and judges it by its output
// lines, its exit code and the files it leaves below the temporary folder. A client must have
// printed its first line before its presence file is read, because the presence is written before
// that line and no earlier sign is given.
class SubstituteClient : public ::testing::Test {
 protected:
  // Only the test of refusals sends the client anything the program must not send.
  void TearDown() override {
    // The client leaves its complaints in a file, so a test that looks at nothing but answers
    // still fails when its input was taken as a violation. A test that provokes refusals has to
    // delete the file before it ends.
    if (auto seen = read_text(violations())) ADD_FAILURE() << "violations reported:\n" << *seen;
  }

  // Holds only while LOCALAPPDATA points at the temporary folder, which is what start() sets by
  // default. A test that passes another environment has to work out the folder itself.
  fs::path data() const { return dir.path() / "korvane"; }
  fs::path violations() const { return data() / "substitute-violations.txt"; }
  // The process id in the name keeps the clients of one test apart: for process 42 the suffix
  // ".json" gives tray-42.json, the presence the client writes, and ".request.json" gives
  // tray-42.request.json, which the test writes.
  fs::path tray_file(uint32_t pid, const char* suffix) const {
    return data() / "machine-privacy-tray" / ("tray-" + std::to_string(pid) + suffix);
  }

  // Starts the client in its folder with LOCALAPPDATA in the temporary folder; a null scenario
  // starts it with no scenario at all.
  std::unique_ptr<RunningChild> start(const json& scenario, Env env = {}) {
    // A given environment takes the place of the default and is not merged with it, so a caller
    // that adds a variable must pass LOCALAPPDATA too, or the helper paths above point elsewhere.
    if (env.empty()) env = {{"LOCALAPPDATA", dir.path().string()}};
    // The scenario travels as a file whose path is handed over in the environment. An empty object
    // still counts as a scenario; only null leaves the variable out.
    if (!scenario.is_null()) {
      write_text(dir.path() / "scenario.json", scenario.dump());
      env.emplace_back("KORVANE_SUBSTITUTE_SCENARIO", (dir.path() / "scenario.json").string());
    }
    // The environment passed here is all the child gets, nothing of the test's own is added, and
    // the last member is its working folder. The test of start actions checks both through the
    // info file.
    auto spawned = processes.spawn({node_path(), {client_script().string()}, env, build_dir() / "client"});
    if (!spawned) {
      // A failed start is recorded here, and the null result lets the caller stop with ASSERT_TRUE
      // before it uses the client.
      ADD_FAILURE() << spawned.error().message;
      return nullptr;
    }
    return std::make_unique<RunningChild>(std::move(*spawned));
  }

  std::optional<json> presence(uint32_t pid) const {
    // Empty while there is no file. Text that is not JSON gives a discarded value instead of an
    // exception, so code that polls must check is_object() before it looks up a member.
    auto text = read_text(tray_file(pid, ".json"));
    if (!text) return std::nullopt;
    return json::parse(*text, nullptr, false);
  }

  // The program replaces the files it writes for the client atomically; so does this.
  static void replace_file(const fs::path& target, const std::string& text) {
    // The temporary file lies beside the target, so the rename stays within one file system and a
    // reader sees either the old text or the whole new one. For live-last.json it is
    // live-last.tmp.
    fs::path temp = target;
    // replace_extension() changes temp itself, so the rename below uses the new name as well.
    write_text(temp.replace_extension(".tmp"), text);
    fs::rename(temp, target);
  }
  // Takes raw text so that malformed requests can be sent byte for byte.
  void send_tray_request(uint32_t pid, const std::string& text) const {
    replace_file(tray_file(pid, ".request.json"), text);
  }
  // dump() writes without blanks and with the keys sorted, which is the form the client insists
  // on: patch, request_id, scope.
  void send_tray_request(uint32_t pid, const json& request) const { send_tray_request(pid, request.dump()); }

  fs::path offer_file() const { return data() / "live-session.json"; }
  fs::path live_last() const { return data() / "live-last.json"; }
  fs::path outcomes() const { return dir.path() / "outcomes.txt"; }

  // Waits for the offer and takes it away, as the program does.
  std::optional<std::string> take_offer() const {
    // The file is read as soon as it exists, which relies on the client putting it in place
    // complete. Removing it afterwards lets a later wait notice the next offer instead of finding
    // this one again.
    if (!eventually([&] { return fs::exists(offer_file()); })) return std::nullopt;
    auto text = read_text(offer_file());
    fs::remove(offer_file());
    return text;
  }

  // Waits until the presence says the request with this id was taken up.
  bool taken_up(uint32_t pid, const std::string& request_id) const {
    // Before the first request the presence has no trayRequest member, and the empty default then
    // simply compares unequal, so the wait goes on. The same holds while the file is missing or is
    // no object.
    return eventually([&] {
      auto p = presence(pid);
      return p && p->is_object() && p->value("trayRequest", "") == request_id;
    });
  }

  // GoogleTest builds a new fixture for each test, so tests never share this folder. The cases of
  // a table inside one test do share it, and those loops clear what an earlier case left behind.
  TempDir dir;
  platform::linux_layer::LinuxProcesses processes;
};

// Wall-clock time as the client stamps its offers.
int64_t now_ms() {
  // The system clock is needed because the value is compared with a stamp made by another process;
  // a steady clock has no epoch in common with it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_hex64(const json& v) {
  // Capitals pass here too; agents_view() below is stricter and accepts lower case alone.
  return v.is_string() && v.get<std::string>().size() == 64 &&
         v.get<std::string>().find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

TEST_F(SubstituteClient, WithoutScenarioItIsASignedInClientThatAnswersOkAndStops) {
  auto client = start(nullptr);
  ASSERT_TRUE(client);
  const uint32_t pid = client->process->pid();

  auto agents = client->next_line();
  ASSERT_TRUE(agents);
  ASSERT_TRUE(agents->starts_with("agents "));
  // The first 7 characters are the word "agents" and its blank; the rest of the line has to be one
  // JSON document.
  auto view = json::parse(agents->substr(7));
  EXPECT_TRUE(is_hex64(view["binding"]));
  EXPECT_TRUE(view["agents"].is_array());

  // Written before the first line, so it is there now.
  auto p = presence(pid);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["status"], "ok");
  EXPECT_TRUE((*p)["scope"].is_string());
  EXPECT_GE((*p)["studios"].get<int>(), 1);
  EXPECT_EQ((*p)["privacy"]["remote_commands"], true);
  EXPECT_EQ((*p)["privacy"]["stills"], true);

  ASSERT_TRUE(client->write_line("1 park"));
  EXPECT_EQ(client->next_line(), "1 ok");
  // Releases and reports get no answer: the next line is the answer to 3.
  ASSERT_TRUE(client->write_line("2 unyield 7f"));
  // If the client answered this report or the release before it, that answer would be read in
  // place of "3 ok" and the comparison would fail.
  ASSERT_TRUE(client->write_line(std::string("desktop ") + good_report));
  ASSERT_TRUE(client->write_line("3 resume"));
  EXPECT_EQ(client->next_line(), "3 ok");
  ASSERT_TRUE(client->write_line("4 stop"));
  // The answer to stop comes before the exit, so the program can tell an orderly end from a crash.
  EXPECT_EQ(client->next_line(), "4 ok");
  EXPECT_EQ(client->exit_code(), 0);
}

TEST_F(SubstituteClient, TakesUpTrayRequestsAsTheyAreWritten) {
  // No re-check within the test's time: each request is seen through the folder watch.
  auto client = start({{"tray_recheck_ms", 600'000}});
  ASSERT_TRUE(client);
  const uint32_t pid = client->process->pid();
  ASSERT_TRUE(client->next_line());
  // A request has to name the scope of the presence it was made for, so it is taken from the
  // client's own file.
  const json scope = (*presence(pid))["scope"];
  // Milliseconds, a number far beyond 32 bits, so the comparison below also shows that a time
  // passes through the client without being cut.
  const int64_t until = 1'900'000'000'000;

  struct Case {
    const char* id;
    json patch;
  } cases[] = {
      {"0b6f7c3e-2f9a-4d1b-8c55-1a2b3c4d5e6f", {{"stills", false}, {"paused_until", until}}},
      {"7d4e1f00-9b3c-4a2e-9f10-abcdefabcdef", {{"remote_commands", false}}},
      {"c0ffee00-1234-4abc-a000-000000000001", {{"paused_until", nullptr}}},
  };
  // The expected settings, carried from case to case. Each patch names only what changes, so
  // anything an earlier patch set has to survive the later ones.
  json privacy = (*presence(pid))["privacy"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The 2 s limit below is far shorter than the 600 s between re-checks, so a request taken up
    // within it can only have been noticed by the watch.
    const auto sent = std::chrono::steady_clock::now();
    send_tray_request(pid, {{"patch", c.patch}, {"request_id", c.id}, {"scope", scope}});
    ASSERT_TRUE(taken_up(pid, c.id));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    auto p = *presence(pid);
    EXPECT_EQ(p["trayOutcome"], "applied");
    // update() stores a null as a value and does not erase the key, so the third patch leaves
    // paused_until present and null, just as the client has to report it.
    privacy.update(c.patch);
    EXPECT_EQ(p["privacy"], privacy);
  }
  // Guards the table itself: stills was set by the first patch and remote_commands by the second,
  // and both must still be false after the third touched neither.
  EXPECT_EQ(privacy["stills"], false);
  EXPECT_EQ(privacy["remote_commands"], false);
  EXPECT_EQ(privacy["paused_until"], nullptr);
}

TEST_F(SubstituteClient, ReadsTheRequestAgainOnceItsFolderWasReplaced) {
  // The watch dies with the folder; the re-check finds the new folder's request.
  auto client = start({{"tray_recheck_ms", 300}});
  ASSERT_TRUE(client);
  const uint32_t pid = client->process->pid();
  ASSERT_TRUE(client->next_line());
  // This deletes the presence file as well, so the one read below must have been written by the
  // client after the folder came back.
  fs::remove_all(data() / "machine-privacy-tray");
  fs::create_directories(data() / "machine-privacy-tray");
  const std::string id = "5e1d0c9b-8a7f-4e6d-b5c4-b3a291807f6e";
  // The scope is spelled out because the presence it would be read from has just been deleted;
  // "substitute" is the client's default.
  send_tray_request(pid, {{"patch", {{"autostart", false}}}, {"request_id", id}, {"scope", "substitute"}});
  ASSERT_TRUE(taken_up(pid, id));
  EXPECT_EQ((*presence(pid))["privacy"]["autostart"], false);

  // And the new folder is watched again.
  const std::string next = "5e1d0c9b-8a7f-4e6d-b5c4-b3a291807f6f";
  // Only the last digit of the id differs, which is enough to make it a new request; the same id
  // with another patch would be refused.
  send_tray_request(pid, {{"patch", {{"autostart", true}}}, {"request_id", next}, {"scope", "substitute"}});
  ASSERT_TRUE(taken_up(pid, next));
}

// Every case runs its own client, brings it to the point of refusal and expects the same end: exit
// code 4, no further output and a report that names the offence. Valid input ahead of the
// offending piece must be answered or taken up as usual.
TEST_F(SubstituteClient, RefusesWhatTheProgramMustNotSend) {
  const std::string id = "0b6f7c3e-2f9a-4d1b-8c55-1a2b3c4d5e6f";
  // Joined by hand because json::dump() would sort the keys and so repair the faults that some
  // cases depend on.
  auto request = [&](const std::string& patch, const std::string& request_id, const std::string& scope) {
    return R"({"patch":)" + patch + R"(,"request_id":")" + request_id + R"(","scope":")" + scope + R"("})";
  };
  // Most cases fill the members by position and so need empty braces for lists they skip. The
  // outcome cases name their members, which must then follow the order of declaration.
  struct Case {
    const char* what;
    std::vector<std::string> lines = {};     // sent in turn
    std::vector<std::string> answers = {};   // what comes back before the refusal
    std::vector<std::string> requests = {};  // tray request files, each taken up before the next
    // Searched for within the report, so a case can quote just the part that tells its reason from
    // the others.
    const char* refusal;                     // part of what the client reports
    json scenario = json::object();
    std::string status = {};                 // KORVANE_DESKTOP_STATUS when not empty
    std::vector<std::string> outcomes = {};  // live-last.json contents, each read before the next
  } cases[] = {
      {"a report without all its keys",
       {R"(desktop {"auto_update":true})"},
       {},
       {},
       "has the keys auto_update,"},
      {"a report with blanks",
       {R"(desktop {"auto_update": true,"channel":"alpha","checked_ms":null,"update_health":"ok","version":"1"})"},
       {},
       {},
       "not compact"},
      {"a report with its keys out of order",
       {R"(desktop {"channel":"alpha","auto_update":true,"checked_ms":null,"update_health":"ok","version":"1"})"},
       {},
       {},
       "has the keys channel,auto_update"},
      {"a report with a fraction for a time",
       {R"(desktop {"auto_update":true,"channel":"alpha","checked_ms":1.5,"update_health":"ok","version":"1"})"},
       {},
       {},
       "checked_ms"},
      {"a report with a word that is no health word",
       {R"(desktop {"auto_update":true,"channel":"alpha","checked_ms":null,"update_health":"fine","version":"1"})"},
       {},
       {},
       "update_health \"fine\""},
      {"a report of the wrong form in the environment",
       {},
       {},
       {},
       "KORVANE_DESKTOP_STATUS is not JSON",
       json::object(),
       "{auto_update:true}"},
      {"a shrinking request id", {"5 resume", "4 resume"}, {"5 ok"}, {}, "request id 4 after 5"},
      {"a request id again", {"5 resume", "5 park"}, {"5 ok"}, {}, "request id 5 after 5"},
      {"a request id with a leading zero", {"07 park"}, {}, {}, "leading zero"},
      {"an unknown command", {"3 parking"}, {}, {}, "unknown command \"parking\""},
      {"an argument where none belongs", {"3 park now"}, {}, {}, "\"park\" takes no argument"},
      {"agents without JSON", {"3 agents list"}, {}, {}, "the agents request is not JSON"},
      {"agents with keys out of byte order",
       {R"(3 agents {"op":"scan","binding":"x"})"},
       {},
       {},
       "the agents request has keys out of byte order"},
      {"agents with nested keys out of byte order",
       {R"(3 agents {"a":{"b":1,"a":2},"binding":"x","op":"scan"})"},
       {},
       {},
       "keys out of byte order"},
      {"a line that is no request", {"hello"}, {}, {}, "neither a request nor a report"},
      {"a line ending in a carriage return", {"3 park\r"}, {}, {}, "carriage return"},
      {"a request file that is not JSON", {}, {}, {"{patch"}, "the tray request is not JSON"},
      {"a request file with blanks",
       {},
       {},
       {R"({"patch": {"stills":false},"request_id":")" + id + R"(","scope":"substitute"})"},
       "not compact"},
      {"a request file with a key more",
       {},
       {},
       {R"({"patch":{"stills":false},"request_id":")" + id + R"(","scope":"substitute","x":1})"},
       "has the keys patch,request_id,scope,x"},
      {"a request id that is no UUID",
       {},
       {},
       {request(R"({"stills":false})", "r1", "substitute")},
       "request_id \"r1\""},
      {"a request id in capitals",
       {},
       {},
       {request(R"({"stills":false})", "0B6F7C3E-2F9A-4D1B-8C55-1A2B3C4D5E6F", "substitute")},
       "not a lower-case version 4 UUID"},
      {"a request id of another UUID version",
       {},
       {},
       {request(R"({"stills":false})", "0b6f7c3e-2f9a-1d1b-8c55-1a2b3c4d5e6f", "substitute")},
       "not a lower-case version 4 UUID"},
      {"a request of another scope",
       {},
       {},
       {request(R"({"stills":false})", id, "another-scope")},
       "scope \"another-scope\" is not the presence's \"substitute\""},
      {"a request although the presence has no scope",
       {},
       {},
       {request(R"({"stills":false})", id, "substitute")},
       "the presence has no scope",
       {{"presence_omit", {"scope"}}}},
      {"an empty patch", {}, {}, {request("{}", id, "substitute")}, "patch is not an object of changes"},
      {"patch keys out of order",
       {},
       {},
       {request(R"({"stills":false,"autostart":true})", id, "substitute")},
       "byte order"},
      {"a switch given a text",
       {},
       {},
       {request(R"({"autostart":"true"})", id, "substitute")},
       "autostart is not a boolean"},
      {"a pause given a fraction",
       {},
       {},
       {request(R"({"paused_until":1.5})", id, "substitute")},
       "paused_until is neither null nor a time"},
      {"an unknown field", {}, {}, {request(R"({"unknown":true})", id, "substitute")}, "unknown field"},
      {"a request id again with another patch",
       {},
       {},
       {request(R"({"stills":false})", id, "substitute"), request(R"({"stills":true})", id, "substitute")},
       "came again"},
      {.what = "an outcome that is not JSON",
       .refusal = "live-last.json is not JSON",
       .outcomes = {"{at:1}"}},
      {.what = "an outcome with blanks",
       .refusal = "live-last.json is not compact",
       .outcomes = {R"({"at": 1,"ended":"no_viewer"})"}},
      {.what = "an outcome ending in a line feed",
       .refusal = "live-last.json is not compact",
       .outcomes = {R"({"at":1,"ended":"no_viewer"})"
                    "\n"}},
      {.what = "an outcome with its keys out of order",
       .refusal = "has the keys ended,at, not at,ended",
       .outcomes = {R"({"ended":"no_viewer","at":1})"}},
      {.what = "an outcome with a key more",
       .refusal = "has the keys at,ended,x",
       .outcomes = {R"({"at":1,"ended":"no_viewer","x":1})"}},
      {.what = "an outcome with a negative time",
       .refusal = "at is not a time",
       .outcomes = {R"({"at":-1,"ended":"no_viewer"})"}},
      {.what = "an outcome with a fraction for a time",
       .refusal = "at is not a time",
       .outcomes = {R"({"at":1.5,"ended":"no_viewer"})"}},
      {.what = "an outcome with a text for a time",
       .refusal = "at is not a time",
       .outcomes = {R"({"at":"1","ended":"no_viewer"})"}},
      {.what = "an outcome with a word that is no end word",
       .refusal = "ended \"bye\" is no end word",
       .outcomes = {R"({"at":1,"ended":"no_viewer"})", R"({"at":2,"ended":"bye"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps a report from the case before from satisfying this one. Removing a file that does not
    // exist is no error.
    fs::remove(violations());
    Env env = {{"LOCALAPPDATA", dir.path().string()}};
    if (!c.status.empty()) env.emplace_back("KORVANE_DESKTOP_STATUS", c.status);
    // An outcome present at the start counts as belonging to an earlier client, and old lines in
    // the copy would spoil the comparison with `appended`, so both files go before the client
    // starts.
    fs::remove(live_last());
    fs::remove(outcomes());
    json scenario = c.scenario;
    // Set for every case, since the client needs to be told where to copy the outcomes it accepts.
    scenario["live_last"] = outcomes().string();
    auto client = start(scenario, env);
    ASSERT_TRUE(client);
    const uint32_t pid = client->process->pid();
    // A bad report in the environment is refused before the agents line, so there is nothing to
    // wait for in that case.
    if (c.status.empty()) {
      ASSERT_TRUE(client->next_line()) << "no agents line";
    }
    // All lines are written before an answer is read. With "5 resume" and "4 resume", "5 ok" is
    // read next and the second line is the one that ends the client.
    for (const auto& line : c.lines) ASSERT_TRUE(client->write_line(line));
    for (const auto& answer : c.answers) EXPECT_EQ(client->next_line(), answer);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      send_tray_request(pid, c.requests[i]);
      // Each request replaces the file of the one before, so an earlier one must be taken up first
      // or the client might never see it. The last is the offending one and is not waited for.
      if (i + 1 < c.requests.size()) {
        // Every request but the last must therefore be valid JSON with a request_id.
        ASSERT_TRUE(taken_up(pid, json::parse(c.requests[i])["request_id"]));
      }
    }
    // Collects the outcomes that should be passed on, which is all but the last. For the case with
    // "bye" that is the line with at 1 alone.
    std::string appended;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      replace_file(live_last(), c.outcomes[i]);
      if (i + 1 < c.outcomes.size()) {
        appended += c.outcomes[i] + "\n";
        // The same rule as for requests: without this wait the next replacement could hide an
        // outcome before the client read it.
        ASSERT_TRUE(eventually([&] { return read_text(outcomes()) == appended; }));
      }
    }
    // The offending line or file gets no answer: the client leaves with the code of a refusal.
    EXPECT_EQ(client->exit_code(), 4);
    // The client is gone by now, so an empty result means that it printed nothing more, in
    // particular no answer to what it refused.
    EXPECT_EQ(client->next_line(), std::nullopt);
    // A missing report becomes an empty text, which fails the search below instead of throwing.
    const std::string seen = read_text(violations()).value_or("");
    EXPECT_NE(seen.find(c.refusal), std::string::npos) << seen;
    // A refused request is not taken up: only one before it can have been.
    if (!c.requests.empty()) {
      // The presence outlives the client and can be read after its exit. In the case with two
      // requests the first was applied, so trayOutcome is there; with a single request it must be
      // absent.
      EXPECT_EQ(presence(pid)->contains("trayOutcome"), c.requests.size() > 1);
    }
    // Nor is a refused outcome passed on.
    if (!c.outcomes.empty()) {
      // When the only outcome was refused the copy may not exist at all, which is taken as equal
      // to an empty one.
      EXPECT_EQ(read_text(outcomes()).value_or(""), appended);
    }
  }
  // The last case leaves its report behind, and TearDown() would take it for a failure.
  fs::remove(violations());
}

TEST_F(SubstituteClient, AnswersAsScriptedAndRecordsEveryLine) {
  const fs::path record = dir.path() / "received.txt";
  // Without an agents line the first line read is already an answer. Under "reply" a null answer
  // means silence, "line" is printed as it stands with {id} filled in, so request 3 gives "37 ok",
  // and a list is used up one entry per request: checkin gets "not yet", then "ok".
  auto client = start({
      {"record", record.string()},
      {"agents", false},
      {"reply",
       {{"park", {{"answer", "busy"}}},
        {"yield", {{"answer", nullptr}}},
        {"hold", {{"delay_ms", 400}}},
        {"quiet", {{"line", "{id}7 ok"}}},
        {"checkin", json::array({{{"answer", "not yet"}}, {{"answer", "ok"}}})},
        {"stop", {{"exit", nullptr}}},
        {"stop-update", {{"exit", 9}}}}},
  });
  ASSERT_TRUE(client);
  // A step without a reply is not waited for. Should "2 yield abc" be answered after all, the next
  // step would read that answer instead of "37 ok" and fail.
  struct Step {
    std::string send;
    std::optional<std::string> reply;  // nullopt: none
  } steps[] = {
      {"1 park", "1 busy"},       {"2 yield abc", std::nullopt}, {"3 quiet abc", "37 ok"},
      {"4 checkin", "4 not yet"}, {"5 checkin", "5 ok"},         {"6 checkin", "6 ok"},
      {"7 stop", "7 ok"},
  };
  // Kept in the order of sending, because the record is compared as one text at the end.
  std::vector<std::string> sent;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.send);
    ASSERT_TRUE(client->write_line(s.send));
    sent.push_back(s.send);
    if (s.reply) {
      EXPECT_EQ(client->next_line(), *s.reply);
    }
  }
  // An answer after a delay: the late request's answer comes after it.
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->write_line("8 hold abc"));
  EXPECT_EQ(client->next_line(), "8 ok");
  // Node counts its timers from the event loop's cached time, which may lag the real time by a
  // millisecond: the 400 ms delay can end a little early by our clock.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 395ms);
  sent.push_back("8 hold abc");
  // "stop" was told not to exit; "stop-update" exits with its code.
  EXPECT_EQ(client->process->try_wait().value_or(0), std::nullopt);
  ASSERT_TRUE(client->write_line("9 stop-update"));
  sent.push_back("9 stop-update");
  EXPECT_EQ(client->next_line(), "9 ok");
  EXPECT_EQ(client->exit_code(), 9);

  // Lines that got no answer belong in the record too, and so does the one that ended the client.
  std::string expected;
  for (const auto& s : sent) expected += s + "\n";
  EXPECT_EQ(read_text(record), expected);
}

TEST_F(SubstituteClient, StartActionsPrintWriteAndExit) {
  const fs::path info = dir.path() / "info.json";
  const std::string install = "desktop-install 0123abcd-4567-89ab-cdef-0123456789AB";
  // The first action has no delay and both prints a line and writes a file; the second ends the
  // client 300 ms later, which leaves the first time to finish.
  auto client = start({
      {"info", info.string()},
      {"agents", {{"agents", json::array()}, {"binding", std::string(64, 'a')}}},
      {"start",
       {{{"print", {install}}, {"write", "agent-at-pc.json"}, {"json", {{"agent", "x"}}}},
        {{"after_ms", 300}, {"exit", 7}}}},
  });
  ASSERT_TRUE(client);
  // The agents line comes ahead of anything a start action prints, and it is compared as text, so
  // blanks or another order of keys would fail.
  EXPECT_EQ(client->next_line(), R"(agents {"agents":[],"binding":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(client->next_line(), install);
  EXPECT_EQ(client->exit_code(), 7);
  // The name given to "write" is relative to the data folder, and the value of "json" is written
  // there without blanks or a final line feed.
  EXPECT_EQ(read_text(data() / "agent-at-pc.json"), R"({"agent":"x"})");

  // A missing file parses as null, and looking up members of a null value yields null again, so
  // the checks below fail one by one instead of throwing.
  auto got = json::parse(read_text(info).value_or("null"));
  EXPECT_EQ(got["pid"], client->process->pid());
  EXPECT_EQ(got["cwd"], (build_dir() / "client").string());
  EXPECT_EQ(got["env"]["LOCALAPPDATA"], dir.path().string());
  // The two are LOCALAPPDATA and the scenario's path. A third would mean that variables of the
  // test process leak into the client.
  EXPECT_EQ(got["env"].size(), 2u);
}

// The view of an "agents" line, checked for the form the program accepts.
json agents_view(const std::optional<std::string>& line) {
  // Null stands for a missing line or one of another kind, so callers check is_object() before
  // they use the view.
  if (!line || !line->starts_with("agents ")) return nullptr;
  auto view = json::parse(line->substr(7));
  // regex_match() has to cover the whole text, so 63 or 65 digits fail as surely as a capital
  // letter.
  EXPECT_TRUE(std::regex_match(view["binding"].get<std::string>(), std::regex("[0-9a-f]{64}"))) << *line;
  return view;
}

TEST_F(SubstituteClient, KeepsItsAgentsListAndReportsEachAcceptedChangeBeforeItsOk) {
  // Complete in every member, because the client's first view must show exactly this entry.
  const json codex = {
      {"id", "codex"},        {"kind", "codex"},   {"label", "Codex CLI"}, {"location", "/usr/bin/codex"},
      {"status", "detected"}, {"approved", false}, {"custom", false}};
  // Four requests answered, the fifth never.
  json rules = json::array({json::object(), json::object(), json::object(), json::object()});
  // The entries are used in order, one per agents request, and an empty one means the ordinary
  // answer. The refused request counts as well: approve, add, the stale scan and remove use up
  // four, and the last scan meets this one.
  rules.push_back({{"answer", nullptr}});
  json scenario = {{"agent_list", json::array({codex})}, {"agent_state", "setup"}};
  // The lookup creates the "reply" object on the way, as the scenario has none yet.
  scenario["reply"]["agents"] = rules;
  auto client = start(scenario);
  ASSERT_TRUE(client);
  json view = agents_view(client->next_line());
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["agents"], json::array({codex}));
  EXPECT_EQ(view["state"], "setup");
  // Request ids must rise for as long as the client runs, so act() and the line written by hand at
  // the end share this counter.
  int id = 0;
  // Sends a request bound to the view on screen; the new view, or null when the answer is not ok.
  auto act = [&](json request, const std::string& answer = "ok", json binding = nullptr) -> json {
    // act() holds `view` by reference, so the test has to store each new view there before the
    // next call, or that call would carry an outdated binding.
    request["binding"] = binding.is_null() ? view["binding"] : binding;
    const std::string n = std::to_string(++id);
    EXPECT_TRUE(client->write_line(n + " agents " + request.dump()));
    json next = nullptr;
    // An accepted change prints the new view first and its answer second. If the first line is no
    // view it is already the answer, and act() then returns null.
    auto line = client->next_line();
    if (line && line->starts_with("agents ")) {
      next = agents_view(line);
      line = client->next_line();
    }
    EXPECT_EQ(line, n + " " + answer);
    return next;
  };

  // Allowing keeps the list's binding: the same agents in the same order.
  json allowed = act({{"op", "approve"}, {"id", "codex"}, {"approved", true}});
  ASSERT_TRUE(allowed.is_object());
  // The binding stands for which agents are listed and in what order, not for their state:
  // approved and status change here while it stays the same.
  EXPECT_EQ(allowed["binding"], view["binding"]);
  EXPECT_EQ(allowed["agents"][0]["approved"], true);
  EXPECT_EQ(allowed["agents"][0]["status"], "ready");
  view = allowed;

  json added =
      act({{"op", "add"}, {"kind", "acp"}, {"label", "Mine"}, {"path", "/opt/mine"}, {"args", {"--acp"}}});
  ASSERT_TRUE(added.is_object());
  // A further entry makes it another list, so the binding must differ, and requests made for the
  // old list can be told apart.
  EXPECT_NE(added["binding"], view["binding"]);
  // Stops the test when the entry is missing, because the checks below index it.
  ASSERT_EQ(added["agents"].size(), 2u);
  EXPECT_EQ(added["agents"][1]["label"], "Mine");
  EXPECT_EQ(added["agents"][1]["location"], "/opt/mine");
  EXPECT_EQ(added["agents"][1]["custom"], true);
  EXPECT_EQ(added["agents"][1]["approved"], false);
  // Saved before `view` moves on: this is the binding of the list with one agent, outdated once
  // the second was added.
  const json stale = view["binding"];
  view = added;

  // A request bound to an older list is refused and changes nothing.
  EXPECT_TRUE(act({{"op", "scan"}}, "refused", stale).is_null());

  // The id of an added agent is chosen by the client, so it is read from the view.
  json removed = act({{"op", "remove"}, {"id", added["agents"][1]["id"]}});
  ASSERT_TRUE(removed.is_object());
  EXPECT_EQ(removed["agents"].size(), 1u);
  view = removed;

  // The fifth request is never answered.
  ASSERT_TRUE(client->write_line(std::to_string(++id) + " agents " +
                                 json{{"binding", view["binding"]}, {"op", "scan"}}.dump()));
  // Half a second of silence counts as no answer, since the earlier requests had no delay
  // scripted.
  EXPECT_EQ(client->next_line(500ms), std::nullopt);
}

TEST_F(SubstituteClient, AnnouncesAnAgentAtThePcAndRewritesTheAnnouncement) {
  auto client =
      start({{"start",
              {{{"agent_at_pc",
                 {{"name", "Ana"}, {"what", "desktop"}, {"for_ms", 60000}, {"rewrite_ms", 200}}}}}}});
  ASSERT_TRUE(client);
  const auto path = data() / "agent-at-pc.json";
  ASSERT_TRUE(eventually([&] { return read_text(path).has_value(); }));
  const auto first = json::parse(*read_text(path));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The announcement holds for 60,000 ms from its writing. The 5 s either way allow for the time
  // between that moment and the clock reading above, and times of this size are exact in a double.
  EXPECT_NEAR(static_cast<double>(first["until"].get<int64_t>()), static_cast<double>(now + 60000), 5000.0);
  EXPECT_EQ(first["name"], "Ana");
  EXPECT_EQ(first["what"], "desktop");
  // Each writing sets `until` anew, so a changed value shows that the 200 ms rewrite took place,
  // which an unchanged file could not.
  EXPECT_TRUE(eventually([&] {
    return json::parse(read_text(path).value_or("{}"))["until"] != first["until"];
  })) << "the announcement was not written again";
}

TEST_F(SubstituteClient, WritesThePresenceItIsGiven) {
  struct Case {
    const char* what;
    json scenario;
    std::optional<std::string> file;  // nullopt: no presence file at all
  } cases[] = {
      {"members over the defaults",
       {{"presence", {{"studios", 3}, {"status", "trouble"}, {"privacy", nullptr}}}},
       R"({"privacy":null,"scope":"substitute","status":"trouble","studios":3})"},
      {"members left out", {{"presence_omit", {"scope", "privacy"}}}, R"({"status":"ok","studios":1})"},
      {"raw text", {{"presence_text", "[1,2]"}}, "[1,2]"},
      {"none", {{"presence", false}}, std::nullopt},
  };
  // Not const, because an agents line is added to each scenario.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.scenario["agents"] = {{"agents", json::array()}, {"binding", std::string(64, '0')}};
    auto client = start(c.scenario);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->next_line());  // the presence is written before the first line
    // Compared as text, so the order of keys and the absence of blanks count too. In the last case
    // both sides are empty: no file exists and none is expected.
    EXPECT_EQ(read_text(tray_file(client->process->pid(), ".json")), c.file);
  }
}

// The order is LOCALAPPDATA, then XDG_DATA_HOME, then .local/share below HOME. Each case drops the
// strongest variable of the one before, and an empty XDG_DATA_HOME counts as not set.
TEST_F(SubstituteClient, FindsTheDataFolderAsTheProgramDoes) {
  const std::string root = dir.path().string();
  struct Case {
    Env env;
    fs::path folder;
  } cases[] = {
      {{{"LOCALAPPDATA", root + "/lad"}, {"XDG_DATA_HOME", root + "/xdg"}, {"HOME", root + "/home"}},
       dir.path() / "lad" / "korvane"},
      {{{"XDG_DATA_HOME", root + "/xdg"}, {"HOME", root + "/home"}}, dir.path() / "xdg" / "korvane"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", root + "/home"}},
       dir.path() / "home" / ".local" / "share" / "korvane"},
      {{{"HOME", root + "/home"}}, dir.path() / "home" / ".local" / "share" / "korvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    auto client = start(nullptr, c.env);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->next_line());
    // Put together here because tray_file() looks below data(), which none of these environments
    // leads to.
    const auto name = "tray-" + std::to_string(client->process->pid()) + ".json";
    EXPECT_TRUE(fs::is_regular_file(c.folder / "machine-privacy-tray" / name));
  }
}

TEST_F(SubstituteClient, WritesLiveOffersAsScripted) {
  const std::string host(context::deployment_values().service_host);
  // Expected offers are built as text since their keys come in a fixed order that is not
  // alphabetical; parsing them into json would sort the keys and hide a wrong order.
  const std::string relay =
      R"("socket":"/mcp-api/machines/live/pc","protocol":"korvane-live","origin":"https://)" + host + "\"";
  const std::string ids = R"("session_id":"session-1","ticket":"ticket-1",)";
  struct Case {
    const char* what;
    json action;
    std::string offer;     // "{now}" stands for the time of writing plus `offset`
    int64_t offset = 0;    // ms
    bool has_host = true;  // the scenario gives service_host
  } cases[] = {
      {"the defaults",
       {{"offer", json::object()}},
       R"({"hub":"hub-1",)" + ids + relay + R"(,"written_at":{now}})"},
      {"members over the defaults in their places, others after them",
       {{"offer", {{"x", 1}, {"ticket", "t-2"}, {"hub", "hub-9"}}}},
       R"({"hub":"hub-9","session_id":"session-1","ticket":"t-2",)" + relay +
           R"(,"written_at":{now},"x":1})"},
      {"a stale offer",
       {{"offer", json::object()}, {"written_at_offset_ms", -200'000}},
       R"({"hub":"hub-1",)" + ids + relay + R"(,"written_at":{now}})",
       -200'000},
      {"a fraction for the time, as given",
       {{"offer", {{"written_at", 1.5}}}},
       R"({"hub":"hub-1",)" + ids + relay + R"(,"written_at":1.5})"},
      {"a text for the time, as given",
       {{"offer", {{"written_at", "0"}}}},
       R"({"hub":"hub-1",)" + ids + relay + R"(,"written_at":"0"})"},
      {"a null member",
       {{"offer", {{"hub", nullptr}}}},
       R"({"hub":null,)" + ids + relay + R"(,"written_at":{now}})"},
      {"keys left out",
       {{"offer", json::object()}, {"offer_omit", {"ticket", "written_at"}}},
       R"({"hub":"hub-1","session_id":"session-1",)" + relay + "}"},
      {"the origin given in full, without a host",
       {{"offer", {{"origin", "https://elsewhere.test"}}}},
       R"({"hub":"hub-1",)" + ids +
           R"("socket":"/mcp-api/machines/live/pc","protocol":"korvane-live","origin":"https://elsewhere.test","written_at":{now}})",
       0,
       false},
  };
  // This would also match the 1 of a time given as 1.5, so the loop applies it only where the case
  // expects {now}.
  const std::regex written_at(R"("written_at":(-?[0-9]+))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the offer and any temporary file of the case before, so that take_offer() waits for
    // this client's own.
    fs::remove_all(data());
    json scenario = {{"start", {c.action}}};
    if (c.has_host) scenario["service_host"] = host;
    // Read before the start and again after the offer was taken, so the moment of writing lies
    // between the two readings.
    const auto before = now_ms();
    auto client = start(scenario);
    ASSERT_TRUE(client);
    auto text = take_offer();
    const auto after = now_ms();
    ASSERT_TRUE(text);
    std::string shown = *text;
    std::smatch m;
    // The search runs over *text and the change is made in the copy, because the match refers to
    // the text it was found in and would not survive a change there.
    if (c.offer.find("{now}") != std::string::npos && std::regex_search(*text, m, written_at)) {
      const int64_t at = std::stoll(m[1]);
      // With the offset of -200,000 and readings of 1,000,000 and 1,000,300, the stamp must lie
      // between 800,000 and 800,300.
      EXPECT_GE(at, before + c.offset);
      EXPECT_LE(at, after + c.offset);
      // Replaces the digits alone, so everything around them is still compared character by
      // character.
      shown.replace(m.position(1), m.length(1), "{now}");
    }
    EXPECT_EQ(shown, c.offer);
    // A temporary file left over would show that the offer was not moved into place.
    EXPECT_FALSE(fs::exists(data() / "live-session.tmp"));
  }
}

TEST_F(SubstituteClient, WritesAnOfferWhenItIsDueAndInReplies) {
  const std::string host(context::deployment_values().service_host);
  const auto before = now_ms();
  // One offer is due 400 ms after the start and the other hangs on the answer to checkin, so the
  // two ways of writing are tested on the same client.
  auto client = start({{"service_host", host},
                       {"start", {{{"after_ms", 400}, {"offer", json::object()}}}},
                       {"reply", {{"checkin", {{"offer", {{"session_id", "s-2"}}}}}}}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->next_line());
  // The agents line comes at once and the offer is not yet due, so finding one here would mean
  // that the delay was ignored.
  EXPECT_FALSE(fs::exists(offer_file()));
  // Taking it away matters: the file read after the checkin can then only be the second offer.
  auto first = take_offer();
  ASSERT_TRUE(first);
  // Stamped when it was written, not when the client started.
  EXPECT_GE(json::parse(*first)["written_at"].get<int64_t>(), before + 400);

  // Written before the answer, so it is there once the answer is.
  ASSERT_TRUE(client->write_line("1 checkin"));
  EXPECT_EQ(client->next_line(), "1 ok");
  auto second = read_text(offer_file());
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["session_id"], "s-2");
  EXPECT_EQ(json::parse(*second)["origin"], "https://" + host);
}

TEST_F(SubstituteClient, PassesOnEachLiveOutcomeOnce) {
  // An outcome already there belongs to an earlier offer and client.
  replace_file(live_last(), R"({"at":1,"ended":"no_viewer"})");
  // With 600 s between re-checks, each outcome below has to be noticed through the watch.
  auto client = start({{"live_last", outcomes().string()}, {"live_recheck_ms", 600'000}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->next_line());

  // Every end word, each written twice; the second time brings nothing new and adds no line.
  std::string expected;
  // Takes the end reasons to be numbered from 0 without gaps and capture_failed to be the last; a
  // reason added after it is not covered until this bound is moved.
  for (int i = 0; i <= static_cast<int>(live::EndReason::capture_failed); ++i) {
    const auto word = live::end_reason_word(static_cast<live::EndReason>(i));
    SCOPED_TRACE(word);
    // The time differs from word to word, 1000 for the first and 1001 for the second, so no
    // outcome equals another except its own repeat.
    const std::string outcome =
        R"({"at":)" + std::to_string(1000 + i) + R"(,"ended":")" + std::string(word) + "\"}";
    replace_file(live_last(), outcome);
    expected += outcome + "\n";
    // The whole copy is compared, so the outcome from before the start, with at 1, would fail here
    // if it were passed on. The wait also makes sure that this one was read before its repeat
    // replaces it.
    ASSERT_TRUE(eventually([&] { return read_text(outcomes()) == expected; }))
        << read_text(outcomes()).value_or("");
    replace_file(live_last(), outcome);
  }
  // A last one, so that a line for the last repeat would have come before it.
  const std::string last = R"({"at":2000,"ended":"bad_offer"})";
  replace_file(live_last(), last);
  expected += last + "\n";
  EXPECT_TRUE(eventually([&] { return read_text(outcomes()) == expected; }))
      << read_text(outcomes()).value_or("");
}

TEST_F(SubstituteClient, ReadsOutcomesAgainOnceTheDataFolderWasReplaced) {
  // Without a presence the client puts no tray file into the folder that is removed below.
  auto client = start({{"live_last", outcomes().string()}, {"live_recheck_ms", 300}, {"presence", false}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->next_line());
  fs::remove_all(data());
  fs::create_directories(data());
  const std::string first = R"({"at":5,"ended":"stale_offer"})";
  replace_file(live_last(), first);
  // The old watch went with the folder, so this outcome depends on the re-check every 300 ms.
  ASSERT_TRUE(eventually([&] { return read_text(outcomes()) == first + "\n"; }));

  // And the new folder is watched again: seen well before the next re-check would read it.
  const std::string second = R"({"at":6,"ended":"off_at_pc"})";
  replace_file(live_last(), second);
  // The limit of 250 ms is shorter than the time between two re-checks.
  EXPECT_TRUE(eventually([&] { return read_text(outcomes()) == first + "\n" + second + "\n"; }, 250ms));
}

TEST_F(SubstituteClient, CanNeverReadAndFloodWithoutLineFeed) {
  constexpr size_t kFlood = size_t{1} << 20;
  // With the agents line turned off, the flood is all the client prints, so the bytes can be
  // counted exactly.
  auto client = start({{"read_stdin", false}, {"agents", false}, {"start", {{{"flood", kFlood}}}}});
  ASSERT_TRUE(client);
  EXPECT_TRUE(eventually([&] { return client->bytes_read() == kFlood; }));
  // A megabyte has arrived, but without a line feed none of it counts as a line.
  EXPECT_FALSE(client->next_line(200ms));
  // 4 MiB is more than the pipe takes while the client reads nothing, so the write stalls and must
  // give up after 300 ms instead of blocking its caller.
  auto r = client->process->write_stdin(std::string(4 << 20, 'a'), 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ETIMEDOUT);
}

}  // namespace
}  // namespace korvane::testing

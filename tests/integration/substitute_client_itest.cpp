// The substitute client under the real node, driven over real pipes the way the program drives
// it, and scripted the way the client-supervision tests script it.
#include <gtest/gtest.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/linux/linux_processes.h"
#include "process_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

class SubstituteClient : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "korvane"; }
  fs::path tray_file(uint32_t pid, const char* suffix) const {
    return data() / "machine-privacy-tray" / ("tray-" + std::to_string(pid) + suffix);
  }

  // Starts the client in its folder with LOCALAPPDATA in the temporary folder; a null scenario
  // starts it with no scenario at all.
  std::unique_ptr<RunningChild> start(const json& scenario, Env env = {}) {
    if (env.empty()) env = {{"LOCALAPPDATA", dir.path().string()}};
    if (!scenario.is_null()) {
      write_text(dir.path() / "scenario.json", scenario.dump());
      env.emplace_back("KORVANE_SUBSTITUTE_SCENARIO", (dir.path() / "scenario.json").string());
    }
    auto spawned = processes.spawn({node_path(), {client_script().string()}, env, build_dir() / "client"});
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message;
      return nullptr;
    }
    return std::make_unique<RunningChild>(std::move(*spawned));
  }

  std::optional<json> presence(uint32_t pid) const {
    auto text = read_text(tray_file(pid, ".json"));
    if (!text) return std::nullopt;
    return json::parse(*text, nullptr, false);
  }

  // The program replaces the request file atomically; so does this.
  void send_tray_request(uint32_t pid, const json& request) const {
    write_text(tray_file(pid, ".request.tmp"), request.dump());
    fs::rename(tray_file(pid, ".request.tmp"), tray_file(pid, ".request.json"));
  }

  TempDir dir;
  platform::LinuxProcesses processes;
};

bool is_hex64(const json& v) {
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
  ASSERT_TRUE(client->write_line(R"(desktop {"auto_update":true})"));
  ASSERT_TRUE(client->write_line("3 resume"));
  EXPECT_EQ(client->next_line(), "3 ok");
  ASSERT_TRUE(client->write_line("4 stop"));
  EXPECT_EQ(client->next_line(), "4 ok");
  EXPECT_EQ(client->exit_code(), 0);
}

TEST_F(SubstituteClient, TakesUpTrayRequestsAndReportsTheOutcome) {
  auto client = start(json::object());
  ASSERT_TRUE(client);
  const uint32_t pid = client->process->pid();
  ASSERT_TRUE(client->next_line());
  const json scope = (*presence(pid))["scope"];
  const int64_t until = 1'900'000'000'000;

  struct Case {
    const char* id;
    json patch;
    json scope;
    const char* outcome;
  } cases[] = {
      {"r1", {{"stills", false}, {"paused_until", until}}, scope, "applied"},
      {"r2", {{"autostart", "true"}}, scope, "failed"},
      {"r3", {{"remote_commands", false}}, "another-scope", "failed"},
      {"r4", {{"unknown", true}}, scope, "failed"},
      {"r5", {{"paused_until", nullptr}}, scope, "applied"},
  };
  json privacy = (*presence(pid))["privacy"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    send_tray_request(pid, {{"patch", c.patch}, {"request_id", c.id}, {"scope", c.scope}});
    ASSERT_TRUE(eventually([&] {
      auto p = presence(pid);
      return p && p->value("trayRequest", "") == c.id;
    }));
    auto p = *presence(pid);
    EXPECT_EQ(p["trayOutcome"], c.outcome);
    if (std::string(c.outcome) == "applied") privacy.update(c.patch);
    EXPECT_EQ(p["privacy"], privacy);
  }
  EXPECT_EQ(privacy["stills"], false);
  EXPECT_EQ(privacy["paused_until"], nullptr);
}

TEST_F(SubstituteClient, AnswersAsScriptedAndRecordsEveryLine) {
  const fs::path record = dir.path() / "received.txt";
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
  struct Step {
    std::string send;
    std::optional<std::string> reply;  // nullopt: none
  } steps[] = {
      {"1 park", "1 busy"},       {"2 yield abc", std::nullopt}, {"3 quiet abc", "37 ok"},
      {"4 checkin", "4 not yet"}, {"5 checkin", "5 ok"},         {"6 checkin", "6 ok"},
      {"7 stop", "7 ok"},
  };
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
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  sent.push_back("8 hold abc");
  // "stop" was told not to exit; "stop-update" exits with its code.
  EXPECT_EQ(client->process->try_wait().value_or(0), std::nullopt);
  ASSERT_TRUE(client->write_line("9 stop-update"));
  sent.push_back("9 stop-update");
  EXPECT_EQ(client->next_line(), "9 ok");
  EXPECT_EQ(client->exit_code(), 9);

  std::string expected;
  for (const auto& s : sent) expected += s + "\n";
  EXPECT_EQ(read_text(record), expected);
}

TEST_F(SubstituteClient, StartActionsPrintWriteAndExit) {
  const fs::path info = dir.path() / "info.json";
  const std::string install = "desktop-install 0123abcd-4567-89ab-cdef-0123456789AB";
  auto client = start({
      {"info", info.string()},
      {"agents", {{"agents", json::array()}, {"binding", std::string(64, 'a')}}},
      {"start",
       {{{"print", {install}}, {"write", "agent-at-pc.json"}, {"json", {{"agent", "x"}}}},
        {{"after_ms", 300}, {"exit", 7}}}},
  });
  ASSERT_TRUE(client);
  EXPECT_EQ(client->next_line(), R"(agents {"agents":[],"binding":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(client->next_line(), install);
  EXPECT_EQ(client->exit_code(), 7);
  EXPECT_EQ(read_text(data() / "agent-at-pc.json"), R"({"agent":"x"})");

  auto got = json::parse(read_text(info).value_or("null"));
  EXPECT_EQ(got["pid"], client->process->pid());
  EXPECT_EQ(got["cwd"], (build_dir() / "client").string());
  EXPECT_EQ(got["env"]["LOCALAPPDATA"], dir.path().string());
  EXPECT_EQ(got["env"].size(), 2u);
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
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.scenario["agents"] = {{"agents", json::array()}, {"binding", std::string(64, '0')}};
    auto client = start(c.scenario);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->next_line());  // the presence is written before the first line
    EXPECT_EQ(read_text(tray_file(client->process->pid(), ".json")), c.file);
  }
}

TEST_F(SubstituteClient, WithoutScopeATrayRequestFails) {
  auto client = start({{"presence_omit", {"scope"}}});
  ASSERT_TRUE(client);
  const uint32_t pid = client->process->pid();
  ASSERT_TRUE(client->next_line());
  send_tray_request(pid, {{"patch", {{"stills", false}}}, {"request_id", "q1"}, {"scope", "substitute"}});
  ASSERT_TRUE(eventually([&] { return presence(pid).value_or(json())["trayRequest"] == "q1"; }));
  EXPECT_EQ((*presence(pid))["trayOutcome"], "failed");
  EXPECT_EQ((*presence(pid))["privacy"]["stills"], true);
}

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
    const auto name = "tray-" + std::to_string(client->process->pid()) + ".json";
    EXPECT_TRUE(fs::is_regular_file(c.folder / "machine-privacy-tray" / name));
  }
}

TEST_F(SubstituteClient, CanNeverReadAndFloodWithoutLineFeed) {
  constexpr size_t kFlood = size_t{1} << 20;
  auto client = start({{"read_stdin", false}, {"agents", false}, {"start", {{{"flood", kFlood}}}}});
  ASSERT_TRUE(client);
  EXPECT_TRUE(eventually([&] { return client->bytes_read() == kFlood; }));
  EXPECT_FALSE(client->next_line(200ms));
  auto r = client->process->write_stdin(std::string(4 << 20, 'a'), 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ETIMEDOUT);
}

}  // namespace
}  // namespace korvane::testing

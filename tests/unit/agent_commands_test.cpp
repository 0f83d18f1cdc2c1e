// The agents panel's commands: the list the client reported last, and change requests checked
// in their order before they reach the client as one compact line.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "app/agent_commands.h"
#include "client/line_protocol.h"
#include "client_fixture.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ClientFixture;
using test::eventually;

const std::string binding = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json view(const std::string& with_binding, json agents = json::array()) {
  return {{"agents", std::move(agents)}, {"binding", with_binding}, {"state", "idle"}};
}

// A client whose latest "agents" line is `view(binding)`, answering each request as `rule` says.
struct AgentsFixture : ClientFixture {
  explicit AgentsFixture(platform::fake::FakeChild::StdinRule rule = platform::fake::FakeChild::answering()) {
    app::add_agent_commands(t.app.commands);
    t.processes.on_spawn([rule](platform::fake::FakeChild& c) { c.set_stdin_rule(rule); });
    start();
    announce(view(binding));
  }
  void announce(const json& v) {
    child()->print_line("agents " + v.dump());
    EXPECT_TRUE(eventually([&] { return client::client_agents(t.shared.lock()->client_record) == v; }));
  }
  platform::Responder::Answer act(const json& request) {
    platform::Responder::Answer answer;
    run_advancing([&] { answer = t.call("agent_action", {{"request", request}}); });
    return answer;
  }
  std::vector<std::string> sent() const { return child()->stdin_lines(); }
};

json scan(std::string with_binding = binding) {
  return {{"binding", std::move(with_binding)}, {"op", "scan"}};
}

// A scan padded with a member so that its compact text is `bytes` long.
json scan_of_length(std::size_t bytes, std::string with_binding = binding) {
  json request = scan(std::move(with_binding));
  request["pad"] = "";
  const std::size_t base = app::agent_request_text(request).size();
  request["pad"] = std::string(bytes - base, 'x');
  return request;
}

TEST(AgentAction, RequestsThatDoNotBelongToTheListOnScreenNeverReachTheClient) {
  std::string one_off = binding;
  one_off.back() = 'e';
  struct Case {
    const char* what;
    json request;
    const char* error;
  } cases[] = {
      {"no binding", {{"op", "scan"}}, "agents_changed"},
      {"a binding one character off", scan(one_off), "agents_changed"},
      {"the binding in capitals", scan("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       "agents_changed"},
      {"a binding that is no text", {{"binding", 1}, {"op", "scan"}}, "agents_changed"},
      {"Scan", {{"binding", binding}, {"op", "Scan"}}, "agents_changed"},
      {"rename", {{"binding", binding}, {"op", "rename"}, {"id", "a"}}, "agents_changed"},
      {"no op", {{"binding", binding}}, "agents_changed"},
      {"an op that is no text", {{"binding", binding}, {"op", json::array({"scan"})}}, "agents_changed"},
      {"an array", json::array({binding, "scan"}), "agents_changed"},
      {"a string", "scan", "agents_changed"},
      {"null", nullptr, "agents_changed"},
      {"16,385 bytes", scan_of_length(16385), "invalid_request"},
      {"too long and stale: the binding is checked first", scan_of_length(20000, one_off), "agents_changed"},
  };
  AgentsFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = f.act(c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(f.sent().empty());
}

TEST(AgentAction, AnAcceptedRequestGoesOutAsOneCompactLineInByteOrderAndAnswersTheList) {
  AgentsFixture f;
  const json request =
      json::parse(R"j({"op":"add","label":"Zo\u00eb (b)","kind":"acp","binding":")j" + binding +
                  R"j(","args":["--acp","a b"],"path":"/opt/agent","extra":{"z":1.5,"a":null,"B":true}})j");
  auto answer = f.act(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, view(binding));
  EXPECT_EQ(f.sent(),
            std::vector<std::string>{
                "1 agents {\"args\":[\"--acp\",\"a b\"],\"binding\":\"" + binding +
                "\",\"extra\":{\"B\":true,\"a\":null,\"z\":1.5},\"kind\":\"acp\",\"label\":\"Zo\xC3\xAB "
                "(b)\",\"op\":\"add\",\"path\":\"/opt/agent\"}"});

  // Exactly 16,384 bytes still goes out.
  const json longest = scan_of_length(16384);
  ASSERT_EQ(app::agent_request_text(longest).size(), 16384u);
  ASSERT_TRUE(f.act(longest));
  ASSERT_EQ(f.sent().size(), 2u);
  EXPECT_EQ(f.sent()[1], "2 agents " + app::agent_request_text(longest));
}

TEST(AgentAction, WhatTheClientAnswersDecides) {
  const std::string newer(64, 'f');
  struct Case {
    const char* what;
    platform::fake::FakeChild::StdinRule rule;
    platform::Responder::Answer answer;
  };
  // A client that answers "ok" only 9 s after the request, on the test's clock.
  std::atomic<bool> late_done = false;
  std::thread late;
  util::ManualClock* clock = nullptr;
  auto late_rule = [&](platform::fake::FakeChild& child, const std::string& line) {
    const std::string id = line.substr(0, line.find(' '));
    const auto due = clock->now() + 9s;
    late = std::thread([&child, &late_done, clock, due, id] {
      while (clock->now() < due) std::this_thread::sleep_for(1ms);
      child.print_line(id + " ok");
      late_done = true;
    });
  };
  Case cases[] = {
      {"ok", platform::fake::FakeChild::answering("ok"), view(binding)},
      {"a failure reply", platform::fake::FakeChild::answering("busy"),
       std::unexpected(std::string("agents_unavailable"))},
      {"no answer", [](platform::fake::FakeChild&, const std::string&) {},
       std::unexpected(std::string("agents_unavailable"))},
      {"a new list, then ok",
       [newer](platform::fake::FakeChild& child, const std::string& line) {
         child.print_line("agents " + view(newer, json::array({{{"id", "codex"}}})).dump());
         child.print_line(line.substr(0, line.find(' ')) + " ok");
       },
       view(newer, json::array({{{"id", "codex"}}}))},
      {"ok after 9 s", late_rule, std::unexpected(std::string("agents_unavailable"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentsFixture f(c.rule);
    clock = &f.t.clock;
    auto answer = f.act(scan());
    if (late.joinable()) {
      f.run_advancing([&] {
        while (!late_done) std::this_thread::sleep_for(1ms);
      });
      late.join();
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(f.sent(), std::vector<std::string>{"1 agents " + app::agent_request_text(scan())});
  }
}

TEST(AgentAction, AClientThatCannotBeWrittenToIsUnavailableAndNoClientIsNoList) {
  AgentsFixture f;
  f.child()->set_stdin_stalled(true);
  auto stalled = f.act(scan());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "agents_unavailable");

  f.t.shared.lock()->client_record.process.reset();
  auto none = f.act(scan());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "agents_changed");  // without a client there is no list to match
}

// The blocking job itself fails (here: memory runs out while the line is written): the page
// still gets its answer, and the next request finds the lock free and the client there.
TEST(AgentAction, AJobThatFailsIsUnavailable) {
  std::atomic<int> writes = 0;
  AgentsFixture f([&](platform::fake::FakeChild& child, const std::string& line) {
    if (writes++ == 0) throw std::bad_alloc();
    child.print_line(line.substr(0, line.find(' ')) + " ok");
  });
  auto failed = f.act(scan());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "agents_unavailable");
  auto next = f.act(scan());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, view(binding));
  EXPECT_EQ(f.sent().size(), 2u);
}

TEST(AgentAction, HoldsTheSharedLockWhileTheClientAnswers) {
  std::atomic<bool> asked = false;
  std::atomic<bool> release = false;
  std::thread answerer;
  AgentsFixture f([&](platform::fake::FakeChild& child, const std::string& line) {
    asked = true;
    answerer = std::thread([&child, &release, id = line.substr(0, line.find(' '))] {
      while (!release) std::this_thread::sleep_for(1ms);
      child.print_line(id + " ok");
    });
  });
  auto outcome = f.t.shell.invoke("settings", "agent_action", {{"request", scan()}},
                                  std::string("korvane://localhost/index.html"));
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  std::atomic<bool> locked = false;
  std::thread other([&] {
    auto s = f.t.shared.lock();
    locked = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(locked) << "the lock was free while the client had not answered";
  release = true;
  answerer.join();
  other.join();
  platform::fake::FakeShell::wait_answer(*outcome, 5s);
  ASSERT_TRUE(outcome->answer);
  EXPECT_TRUE(outcome->answer->has_value());
}

TEST(AgentCommands, LiveViewRefusesBothBeforeAnyOtherCheck) {
  AgentsFixture f;
  f.t.shared.lock()->live_active = true;
  for (const json& request : {scan(), json(nullptr), scan_of_length(20000)}) {
    auto answer = f.act(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "live_view");
  }
  auto listed = f.t.call("get_agents");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "live_view");  // even though a list exists
  EXPECT_TRUE(f.sent().empty());

  f.t.shared.lock()->live_active = false;
  EXPECT_EQ(f.t.call("get_agents"), platform::Responder::Answer(view(binding)));
}

TEST(AgentCommands, GetAgentsWithoutAClientOrItsFirstListIsNull) {
  ClientFixture f;
  app::add_agent_commands(f.t.app.commands);
  EXPECT_EQ(f.t.call("get_agents"), platform::Responder::Answer(nullptr));  // no process
  f.start();
  EXPECT_EQ(f.t.call("get_agents"), platform::Responder::Answer(nullptr));  // no "agents" line yet
}

TEST(AgentCommands, OnlyTheSettingsWindowMayCall) {
  AgentsFixture f;
  for (const char* name : {"get_agents", "agent_action"}) {
    SCOPED_TRACE(name);
    auto answer = f.t.call(name, {{"request", scan()}}, "agent", "korvane://localhost/agent.html");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "settings_only");
  }
  EXPECT_TRUE(f.sent().empty());
}

}  // namespace
}  // namespace korvane

// The agents panel's commands against the substitute client under the real node, over real
// pipes: what the client lists reaches the page, an Allow reaches the client as the exact
// request line and comes back as the client's new list, and a request bound to a list the
// client has replaced never reaches it.
#include <gtest/gtest.h>

#include "client_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json codex = {
    {"id", "codex"},        {"kind", "codex"},   {"label", "Codex CLI"}, {"location", "/usr/bin/codex"},
    {"status", "detected"}, {"approved", false}, {"custom", false}};

// The lines the client received that are agents requests.
std::vector<std::string> agent_requests(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find(" agents ") != std::string::npos) out.push_back(line);
  return out;
}

TEST(AgentCommands, AnAllowReachesTheClientAsItsExactLineAndAnswersTheClientsNewList) {
  ClientHarness h;
  h.scenario({{"agent_list", json::array({codex})}, {"agent_state", "setup"}});
  h.start();
  json view;
  ASSERT_TRUE(eventually(
      [&] {
        auto listed = h.call("get_agents");
        if (!listed || !listed->is_object()) return false;
        view = *listed;
        return true;
      },
      20s))
      << h.log();
  EXPECT_EQ(view["agents"], json::array({codex}));
  EXPECT_EQ(view["state"], "setup");
  const std::string binding = view["binding"];

  // As the panel sends it: the members in the order it writes them.
  const json allow =
      json::parse(R"({"op":"approve","id":"codex","approved":true,"binding":")" + binding + "\"}");
  auto answer = h.call("agent_action", {{"request", allow}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_object());
  EXPECT_EQ((*answer)["agents"][0]["approved"], true);
  EXPECT_EQ((*answer)["agents"][0]["status"], "ready");
  EXPECT_EQ((*answer)["binding"], binding);  // the same agents in the same order
  const auto sent = agent_requests(h.received());
  ASSERT_EQ(sent.size(), 1u);
  const std::string line =
      R"(agents {"approved":true,"binding":")" + binding + R"(","id":"codex","op":"approve"})";
  EXPECT_EQ(sent[0].substr(sent[0].find(' ') + 1), line);
  EXPECT_EQ(h.call("get_agents"), platform::Responder::Answer(*answer));

  // An added agent changes the binding; a request still bound to the old list stays here.
  auto added = h.call("agent_action", {{"request",
                                        {{"op", "add"},
                                         {"kind", "acp"},
                                         {"label", "Mine"},
                                         {"path", "/opt/mine"},
                                         {"args", json::array()},
                                         {"binding", binding}}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_NE((*added)["binding"], binding);
  EXPECT_EQ((*added)["agents"].size(), 2u);
  auto stale = h.call("agent_action", {{"request", {{"op", "scan"}, {"binding", binding}}}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "agents_changed");
  EXPECT_EQ(agent_requests(h.received()).size(), 2u);
}

TEST(AgentCommands, AClientThatAnswersLateOrNeverIsUnavailable) {
  for (const json& rule : {json{{"delay_ms", 9000}}, json{{"answer", nullptr}}}) {
    SCOPED_TRACE(rule.dump());
    ClientHarness h(ClockKind::manual);
    h.scenario({{"reply", {{"agents", rule}}}});
    h.start();
    json view;
    ASSERT_TRUE(eventually(
        [&] {
          auto listed = h.call("get_agents");
          view = listed.value_or(nullptr);
          return view.is_object();
        },
        20s));
    auto outcome = h.shell.invoke("settings", "agent_action",
                                  {{"request", {{"op", "scan"}, {"binding", view["binding"]}}}},
                                  std::string("korvane://localhost/index.html"));
    ASSERT_TRUE(eventually([&] { return agent_requests(h.received()).size() == 1; }, 10s));
    EXPECT_FALSE(platform::fake::FakeShell::wait_answer(*outcome, 300ms));  // waiting for the client
    h.manual_clock.advance(8s);
    ASSERT_TRUE(platform::fake::FakeShell::wait_answer(*outcome, 5s));
    ASSERT_TRUE(outcome->answer);
    EXPECT_EQ(*outcome->answer,
              platform::Responder::Answer(std::unexpected(std::string("agents_unavailable"))));
  }
}

}  // namespace
}  // namespace korvane::testing

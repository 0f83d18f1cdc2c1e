// The line protocol and the privacy requests against node running the substitute client.
#include <gtest/gtest.h>

#include "client_harness.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks the lines exchanged with a running client and the files that carry privacy changes.
// Scripted answers from the substitute client arrive over real pipes, and the tests look at the
// result of a request or at the shared record the output was sorted into. Request ids tie answers
// to requests, while reports and printed lines carry none. Privacy changes go through a request
// file named after the client's pid and are confirmed in its presence file. The constant is a
// valid binding of 64 hex digits in both cases.
const std::string hex64 = std::string(32, 'a') + std::string(32, 'F');

json agents_cell(ClientHarness& h) {
  auto s = h.shared.lock();
  return client::client_agents(s->client_record);
}

// The cell is fetched under the application's lock, which is released at the end of that
// statement, and its value is read under the cell's own mutex. The two locks are therefore not
// held together.
std::optional<std::string> update_request(ClientHarness& h) {
  auto cell = h.shared.lock()->client_record.update_request_cell;
  std::lock_guard lock(cell->mutex);
  return cell->value;
}

TEST(ClientProtocol, OnlyTheIdABlankAndOkCountsAsSuccess) {
  ClientHarness h;
  // The replies are used in order, one for each case below, so the two lists must stay in step.
  h.scenario({{"reply",
               {{"park", json::array({{{"answer", "ok "}},
                                      {{"answer", "OK"}},
                                      {{"answer", " ok"}},
                                      {{"line", "{id}7 ok"}},
                                      {{"answer", "ok"}}})}}}});
  h.start();
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    bool ok;
  } cases[] = {
      {"the id, ok and a trailing blank", 8s, false},
      {"the id and OK", 8s, false},
      {"two blanks", 8s, false},
      {"the id with a 7 after it is no reply", 500ms, false},
      {"the id and ok", 8s, true},
  };
  // Ids keep growing, as the client expects of every program run.
  h.shared.lock()->client_record.request_counter = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With the counter at 6 the requests get ids 7 to 11. The fourth has id 10 and is answered
    // "107 ok", which must not match by its first digits, so that request runs into its short
    // deadline of 500 ms.
    EXPECT_EQ(h.request("park", c.deadline), c.ok);
  }
}

TEST(ClientProtocol, AReplyAfterItsDeadlineIsDroppedByTheNextRequest) {
  ClientHarness h;
  // The park answer takes 600 ms against a deadline of 200 ms, so it is sure to come late, while
  // resume stays well within its default of 8 seconds.
  h.scenario({{"reply", {{"park", {{"delay_ms", 600}}}, {"resume", {{"delay_ms", 900}}}}}});
  h.start();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.request("park", 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // "1 ok" comes while this request waits for "2 ok", and is consumed there.
  EXPECT_TRUE(h.request("resume"));
  // Waiting another 300 ms on the empty queue proves that neither the late answer nor the second
  // one was left behind for a later request.
  EXPECT_FALSE(h.shared.lock()->client_record.replies->pop_until(std::chrono::steady_clock::now() + 300ms));
  EXPECT_EQ(h.received(), (std::vector<std::string>{"1 park", "2 resume"}));
}

TEST(ClientProtocol, AnAgentsLineWithA63CharacterBindingClearsTheValue) {
  ClientHarness h;
  const json view = {{"agents", json::array({{{"id", "a1"}}})}, {"binding", hex64}};
  // The first request prints a binding cut to 63 characters and the second the full view again, so
  // the value is seen to be cleared and then filled anew.
  h.scenario(
      {{"agents", view},
       {"reply",
        {{"agents",
          json::array(
              {{{"print", "agents " + json{{"agents", json::array()}, {"binding", hex64.substr(1)}}.dump()}},
               {{"print", "agents " + view.dump()}}})}}}});
  h.start();
  ASSERT_TRUE(eventually([&] { return agents_cell(h) == view; }));
  // The line is printed before the answer, so it has been sorted when the answer arrives.
  ASSERT_TRUE(h.request("agents {}"));
  // A malformed line does not leave the old agents in place: the value becomes null.
  EXPECT_TRUE(agents_cell(h).is_null());
  ASSERT_TRUE(h.request("agents {}"));
  EXPECT_EQ(agents_cell(h), view);
}

TEST(ClientProtocol, ADesktopInstallLineOf52BytesFillsTheCellAndOneOf51IsIgnored) {
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789AB";
  ClientHarness h;
  // The prefix with its blank is 16 bytes and the id 36, which makes 52. Dropping the first digit
  // of the id gives the 51 that must be ignored.
  h.scenario({{"reply",
               {{"checkin", json::array({{{"print", "desktop-install " + id.substr(1)}},
                                         {{"print", "desktop-install " + id}}})}}}});
  h.start();
  ASSERT_TRUE(h.request("checkin"));
  EXPECT_EQ(update_request(h), std::nullopt);
  ASSERT_TRUE(h.request("checkin"));
  EXPECT_EQ(update_request(h), id);
}

TEST(ClientProtocol, TheReportGoesFirstThroughTheEnvironmentThenOnlyWhenItChanges) {
  ClientHarness h;
  h.scenario(json::object());
  auto report = [&] {
    auto s = h.shared.lock();
    client::report_update_health(h.app, *s);
    return *s->client_record.report_text;
  };
  const std::string first = report();
  h.start();
  ASSERT_TRUE(h.client_ready());
  EXPECT_EQ(h.info()["env"]["KORVANE_DESKTOP_STATUS"], first);
  // The text is unchanged and the client already has it from its environment, so this call must
  // send nothing.
  EXPECT_EQ(report(), first);
  {
    // These values change the report, so the next call has a new text to send to the running
    // client.
    auto s = h.shared.lock();
    s->update_channel = s->settings.channel;
    s->update_record.state = "current";
    s->checked_ms = 1'700'000'000'000;
  }
  const std::string second = report();
  EXPECT_EQ(report(), second);
  EXPECT_EQ(json::parse(second)["update_health"], "ok");
  EXPECT_EQ(json::parse(second)["checked_ms"], 1'700'000'000'000);
  ASSERT_TRUE(h.request("resume"));  // every line before it has been received
  // The report line appears once although it was asked for twice, and it takes no request id, so
  // resume is still number 1.
  EXPECT_EQ(h.received(), (std::vector<std::string>{"desktop " + second, "1 resume"}));
}

TEST(ClientPrivacy, APrivacyChangeTravelsThroughTheRequestFileAndIsConfirmed) {
  ClientHarness h;
  h.scenario(json::object());
  h.start();
  const uint32_t pid = h.pid();
  const fs::path presence = h.data() / "machine-privacy-tray" / ("tray-" + std::to_string(pid) + ".json");
  // The presence file shows that the client is up and taking part before the change is requested.
  ASSERT_TRUE(eventually([&] { return fs::exists(presence); }, 20s));

  auto answer = h.call("set_privacy", {{"field", "stills"}, {"value", false}});
  ASSERT_TRUE(answer) << answer.error();
  // The client may already have confirmed it (and a snapshot settled the pending request) by
  // the time the answer is here: the request file tells its id.
  const fs::path request =
      h.data() / "machine-privacy-tray" / ("tray-" + std::to_string(pid) + ".request.json");
  const std::string request_id = json::parse(read_text(request).value_or("{}")).value("request_id", "");
  ASSERT_EQ(request_id.size(), 36u);
  {
    auto s = h.shared.lock();
    // The pending request may be gone already if the client was quick, so its id is compared only
    // while it is still there.
    if (s->pending_tray_request) {
      EXPECT_EQ(s->pending_tray_request->request_id, request_id);
    }
    EXPECT_EQ(s->live_generation, 1u);  // narrowing: a live session would end
  }
  ASSERT_TRUE(eventually([&] {
    // Parsing without exceptions turns a missing or half-written file into a value that is no
    // object, so the wait simply tries again.
    auto p = json::parse(read_text(presence).value_or("null"), nullptr, false);
    return p.is_object() && p.value("trayRequest", "") == request_id;
  }));
  auto p = json::parse(*read_text(presence));
  EXPECT_EQ(p["trayOutcome"], "applied");
  EXPECT_EQ(p["privacy"]["stills"], false);
  // Asking for the state takes in the client's confirmation, so the view shows the new value and
  // the pending request is cleared.
  auto state = h.call("get_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["view"]["stills"], false);
  EXPECT_FALSE(h.shared.lock()->pending_tray_request);  // settled by the snapshot

  // The text "true" is not accepted in place of a boolean.
  auto bad = h.call("set_privacy", {{"field", "stills"}, {"value", "true"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad_value");
}

}  // namespace
}  // namespace korvane::testing

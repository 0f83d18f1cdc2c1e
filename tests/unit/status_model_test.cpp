/*
 * Checks the tray's status texts as pure functions of their inputs: presence JSON goes through
 * read_presence_facts, and the facts then feed decide_status or pending_overlay. Time is passed in
 * as an argument, so nothing here sleeps or depends on the real clock. The tables put values on
 * both sides of a boundary, or make two rules compete, so a reordered rule or a shifted limit
 * shows up as a wrong state or wrong words.
 */
#include <gtest/gtest.h>

#include "app/status_model.h"

using namespace korvane::app;
using nlohmann::json;

namespace {
constexpr int64_t now = 1'700'000'000'000;

// A null pointer becomes nullopt, meaning no presence at all, which differs from a presence that
// parses but lacks members: a running client is "starting" in the first case and "signed_out" in
// the second.
PresenceFacts facts(const char* presence_text) {
  if (!presence_text) return read_presence_facts(std::nullopt);
  return read_presence_facts(json::parse(presence_text));
}
}  // namespace

struct DecisionCase {
  const char* client;
  const char* presence;  // nullptr: no presence at all
  const char* state;
  const char* words;
};

TEST(StatusDecision, FirstMatchingRowWins) {
  const std::string paused =
      R"({"privacy":{"paused_until":)" + std::to_string(now + 30 * 60000) + R"(},"status":"ok"})";
  // Differs from the previous text only in its status, so it proves that trouble is decided before
  // an unexpired pause.
  const std::string paused_in_trouble =
      R"({"privacy":{"paused_until":)" + std::to_string(now + 30 * 60000) + R"(},"status":"trouble"})";
  // The pause ended one millisecond before now. With both switches on, the decision has to fall
  // through to "ok" instead of showing a pause with no time left.
  const std::string paused_past = R"({"privacy":{"paused_until":)" + std::to_string(now - 1) +
                                  R"(,"remote_commands":true,"stills":true},"status":"ok"})";
  // The rows keep bare pointers into the strings above, so those strings must outlive the table.
  // Near-identical rows mark distinctions: a missing "privacy" means signed out, while a null one
  // counts as signed in with switches off. A "stills" of "true" as text is not a switch that is
  // on, and a studio count of 2.5 or -2 drops back to the plain "Checked in".
  const DecisionCase cases[] = {
      {"missing", nullptr, "trouble", "The client is missing. Reinstall Korvane"},
      {"missing", R"({"privacy":{},"status":"ok"})", "trouble", "The client is missing. Reinstall Korvane"},
      {"restarting", nullptr, "other_client",
       "Waiting for presence. The other Korvane client can update and hand off when idle. If its automatic "
       "updates "
       "are off, update it to v1.0.22 or later."},
      {"running", nullptr, "starting", "Starting"},
      {"running", "[1,2]", "signed_out", "Not signed in yet"},
      {"running", R"({"status":"ok"})", "signed_out", "Not signed in yet"},
      {"stopped", nullptr, "signed_out", "Not signed in yet"},
      {"running", R"({"privacy":null,"status":"ok"})", "limited", "Checked in, some switches off"},
      {"running", R"({"privacy":{},"status":"error"})", "trouble", "Cannot reach Korvane just now"},
      {"running", paused_in_trouble.c_str(), "trouble", "Cannot reach Korvane just now"},
      {"running", paused.c_str(), "paused", "Paused for 30 min more"},
      {"running", paused_past.c_str(), "ok", "Checked in"},
      {"running", R"({"privacy":{"remote_commands":true,"stills":true},"status":"ok","studios":1})", "ok",
       "On Machines in 1 studio"},
      {"running", R"({"privacy":{"remote_commands":true,"stills":true},"status":"ok","studios":3})", "ok",
       "On Machines in 3 studios"},
      {"running", R"({"privacy":{"remote_commands":true,"stills":true},"status":"ok","studios":2.5})", "ok",
       "Checked in"},
      {"running", R"({"privacy":{"remote_commands":true,"stills":true},"status":"ok","studios":-2})", "ok",
       "Checked in"},
      {"running", R"({"privacy":{"remote_commands":true,"stills":"true"},"status":"ok"})", "limited",
       "Checked in, some switches off"},
      {"running", R"({"privacy":{},"status":"offline"})", "signed_out", "Not signed in yet"},
      {"running", R"({"privacy":{},"status":1})", "signed_out", "Not signed in yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + (c.presence ? c.presence : "(none)"));
    auto d = decide_status(c.client, facts(c.presence), now);
    EXPECT_EQ(d.state, c.state);
    EXPECT_EQ(d.words, c.words);
  }
}

// The two large values are 2^64 - 1 and 2^63, the latter one more than int64_t can hold. 1.7e12 is
// a whole number but parses as floating point, so it counts as missing too. A negative count is
// still read as -2; it is decide_status that leaves it out of the words.
TEST(StatusDecision, PresenceNumbersOutsideSigned64BitsCountAsMissing) {
  auto f = facts(R"({"privacy":{"paused_until":18446744073709551615},"studios":9223372036854775808})");
  EXPECT_FALSE(f.paused_until.has_value());
  EXPECT_EQ(f.studios, 0);
  auto g = facts(R"({"privacy":{"paused_until":1.7e12},"studios":-2})");
  EXPECT_FALSE(g.paused_until.has_value());
  EXPECT_EQ(g.studios, -2);
}

// Units are rounded in steps, not straight from milliseconds. 89 min 40 s is 1.49 hours, which
// alone would round to 1; it first becomes 90 min, then 1.5 hours, then "2 hours". Likewise 35 h
// 40 min becomes 36 hours and then "2 days". Anything above zero shows at least "1 min", even 1
// ms.
TEST(PauseDuration, RoundsAtTheUnitBoundaries) {
  struct Case {
    int64_t ms;
    const char* words;
  } cases[] = {
      {30 * 60'000, "30 min"},
      {89 * 60'000 + 20'000, "89 min"},
      {89 * 60'000 + 40'000, "2 hours"},
      {(35 * 60 + 20) * 60'000LL, "35 hours"},
      {(35 * 60 + 40) * 60'000LL, "2 days"},
      {7 * 24 * 60 * 60'000LL, "7 days"},
      {10'000, "1 min"},
      {1, "1 min"},
      {90'000, "2 min"},  // 1.5 minutes round half away from zero
  };
  for (const auto& c : cases) EXPECT_EQ(pause_duration(c.ms), c.words) << c.ms;
}

namespace {
// The id is fixed so that a presence can acknowledge this request by repeating it in
// "trayRequest".
korvane::client::PendingTrayRequest pending(const char* field, json value, korvane::util::MonoTime sent) {
  return {field, "9b2f6a3e-0c1d-4e5f-8a9b-0c1d2e3f4a5b", sent, std::move(value)};
}
}  // namespace

// The presence carries no "trayRequest" and still shows the old value, so only elapsed time can
// settle the request. The limit is inclusive: at 89,999 ms it is still being applied, at 90,000 ms
// it is dropped as unconfirmed.
TEST(PendingOverlay, WaitsNinetySecondsForTheClient) {
  korvane::util::MonoTime t0{};
  auto p = pending("stills", false, t0);
  json presence = json::parse(R"({"privacy":{"stills":true},"status":"ok"})");
  auto f = read_presence_facts(presence);

  auto at30 = pending_overlay(presence, f, p, t0 + std::chrono::seconds(30));
  EXPECT_EQ(at30.words, std::string(applying_words));
  EXPECT_FALSE(at30.drop);
  auto at89 = pending_overlay(presence, f, p, t0 + std::chrono::milliseconds(89'999));
  EXPECT_FALSE(at89.drop);
  auto at90 = pending_overlay(presence, f, p, t0 + std::chrono::seconds(90));
  EXPECT_EQ(at90.words, std::string(unconfirmed_words));
  EXPECT_TRUE(at90.drop);
}

// Here the presence repeats the request's id, so the request is dropped whatever the outcome, and
// words stay empty only when the value was confirmed. A reported failure wins even if the value
// matches. An integer 1 is not confirmed by 1.0, although nlohmann's == calls them equal, and a
// requested null is confirmed by an absent member.
TEST(PendingOverlay, AcknowledgedOutcomes) {
  korvane::util::MonoTime t0{};
  const std::string id = "9b2f6a3e-0c1d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    const char* name;
    const char* field;
    json requested;
    std::string presence;
    std::optional<std::string> words;
  } cases[] = {
      {"confirmed", "stills", false, R"({"privacy":{"stills":false},"trayRequest":")" + id + R"("})",
       std::nullopt},
      {"failed", "stills", false,
       R"({"privacy":{"stills":false},"trayRequest":")" + id + R"(","trayOutcome":"failed"})",
       std::string(unconfirmed_words)},
      {"differs", "stills", false, R"({"privacy":{"stills":true},"trayRequest":")" + id + R"("})",
       std::string(unconfirmed_words)},
      {"integer vs fraction", "paused_until", 1,
       R"({"privacy":{"paused_until":1.0},"trayRequest":")" + id + R"("})", std::string(unconfirmed_words)},
      {"resume confirmed by a missing member", "paused_until", nullptr,
       R"({"privacy":{},"trayRequest":")" + id + R"("})", std::nullopt},
      {"not signed in reads null", "stills", nullptr, R"({"trayRequest":")" + id + R"("})", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json presence = json::parse(c.presence);
    // Five seconds is far below the ninety second limit, so a drop here comes from the
    // acknowledgement and not from the timeout.
    auto r = pending_overlay(presence, read_presence_facts(presence), pending(c.field, c.requested, t0),
                             t0 + std::chrono::seconds(5));
    EXPECT_TRUE(r.drop);
    EXPECT_EQ(r.words, c.words);
  }
}

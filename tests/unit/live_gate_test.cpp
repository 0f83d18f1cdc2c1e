// The live gate: the stop, the setting, pauses and the client, in that order, and remote input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shared.h"
#include "live/live_gate.h"
#include "test_app.h"

namespace korvane::live {
namespace {

using nlohmann::json;

constexpr int64_t now = 1'700'000'000'000;
constexpr const char* ok_presence = R"({"status":"ok","privacy":{"stills":true,"remote_commands":false}})";
constexpr const char* remote_presence = R"({"status":"ok","privacy":{"stills":true,"remote_commands":true}})";

std::optional<json> presence(const char* text) {
  if (!text) return std::nullopt;
  return json::parse(text);
}

struct Case {
  const char* what;
  const char* presence = ok_presence;
  std::optional<EndReason> reason = std::nullopt;
  bool remote_allowed = false;
  bool quitting = false;
  bool stop_requested = false;
  bool other_generation = false;
  bool live_view = true;
  bool client_running = true;
  std::optional<int64_t> stopped_until = std::nullopt;
  std::optional<client::PendingTrayRequest> pending = std::nullopt;
};

client::PendingTrayRequest pending(const char* field, json value) {
  return {field, "req-1", {}, std::move(value)};
}

TEST(LiveGate, Decisions) {
  const auto paused = EndReason::paused_at_pc;
  const auto stopped = EndReason::stopped_at_pc;
  const auto off = EndReason::off_at_pc;
  const Case cases[] = {
      {.what = "all well, remote commands off"},
      {.what = "all well, remote commands on", .presence = remote_presence, .remote_allowed = true},
      {.what = "remote_commands as text",
       .presence = R"({"status":"ok","privacy":{"stills":true,"remote_commands":"true"}})"},
      {.what = "status limited",
       .presence = R"({"status":"limited","privacy":{"stills":true}})",
       .reason = paused},
      {.what = "status missing", .presence = R"({"privacy":{"stills":true}})", .reason = paused},
      {.what = "status OK in capitals",
       .presence = R"({"status":"OK","privacy":{"stills":true}})",
       .reason = paused},
      {.what = "stills absent", .presence = R"({"status":"ok","privacy":{}})", .reason = paused},
      {.what = "stills as text",
       .presence = R"({"status":"ok","privacy":{"stills":"true"}})",
       .reason = paused},
      {.what = "stills false", .presence = R"({"status":"ok","privacy":{"stills":false}})", .reason = paused},
      {.what = "privacy not an object", .presence = R"({"status":"ok","privacy":[true]})", .reason = paused},
      {.what = "presence not an object", .presence = "[1]", .reason = paused},
      {.what = "no presence", .presence = nullptr, .reason = paused},
      {.what = "pause ends a millisecond from now",
       .presence = R"({"status":"ok","privacy":{"stills":true,"paused_until":1700000000001}})",
       .reason = paused},
      {.what = "pause ends now",
       .presence = R"({"status":"ok","privacy":{"stills":true,"paused_until":1700000000000}})"},
      {.what = "pause end as a fraction",
       .presence = R"({"status":"ok","privacy":{"stills":true,"paused_until":1800000000000.5}})"},
      {.what = "pause end as text",
       .presence = R"({"status":"ok","privacy":{"stills":true,"paused_until":"1800000000000"}})"},
      {.what = "pause end null",
       .presence = R"({"status":"ok","privacy":{"stills":true,"paused_until":null}})"},
      {.what = "pending request turns stills off", .reason = paused, .pending = pending("stills", false)},
      {.what = "pending request turns remote commands off",
       .presence = remote_presence,
       .reason = paused,
       .pending = pending("remote_commands", false)},
      {.what = "pending request sets a pause", .reason = paused, .pending = pending("paused_until", -1)},
      {.what = "pending request turns stills on", .pending = pending("stills", true)},
      {.what = "pending request clears the pause", .pending = pending("paused_until", nullptr)},
      {.what = "client not running", .reason = paused, .client_running = false},
      {.what = "stopped until a millisecond from now", .reason = paused, .stopped_until = now + 1},
      {.what = "stopped until now", .stopped_until = now},
      {.what = "stopped until a millisecond ago", .stopped_until = now - 1},
      {.what = "setting off", .reason = off, .live_view = false},
      {.what = "setting off and paused", .presence = nullptr, .reason = off, .live_view = false},
      {.what = "quitting", .reason = stopped, .quitting = true},
      {.what = "quitting and setting off", .reason = stopped, .quitting = true, .live_view = false},
      {.what = "stop requested", .reason = stopped, .stop_requested = true},
      {.what = "generation moved on, setting off, paused",
       .presence = nullptr,
       .reason = stopped,
       .other_generation = true,
       .live_view = false},
      {.what = "stopped at the PC with remote commands on",
       .presence = remote_presence,
       .reason = stopped,
       .stop_requested = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app::SharedState s;
    s.quitting = c.quitting;
    s.live_stop_requested = c.stop_requested;
    s.live_generation = c.other_generation ? 8 : 7;
    s.settings.live_view = c.live_view;
    s.stopped_until = c.stopped_until;
    s.pending_tray_request = c.pending;
    const LiveGate gate = decide_live_gate(s, presence(c.presence), c.client_running, 7, now);
    EXPECT_EQ(gate.reason, c.reason);
    EXPECT_EQ(gate.remote_allowed, c.remote_allowed);
    // A stop that has run out is cleared whatever the answer; one still running stays.
    if (c.stopped_until && *c.stopped_until <= now) {
      EXPECT_EQ(s.stopped_until, std::nullopt);
    } else {
      EXPECT_EQ(s.stopped_until, c.stopped_until);
    }
  }
}

TEST(LiveGate, ClearsAnEndedStopEvenWhenAnEarlierRuleAnswers) {
  app::SharedState s;
  s.live_stop_requested = true;
  s.stopped_until = now - 1;
  EXPECT_EQ(decide_live_gate(s, presence(ok_presence), true, 0, now).reason, EndReason::stopped_at_pc);
  EXPECT_EQ(s.stopped_until, std::nullopt);
}

TEST(LiveGate, ReadsTheRunningClientsPresenceUnderTheLock) {
  test::TestApp t;
  t.clock.set_wall_ms(now);
  const uint64_t generation = t.shared.lock()->live_generation;
  EXPECT_EQ(live_gate(t.app, generation), (LiveGate{EndReason::paused_at_pc, false}));  // no client

  t.run_client(41, remote_presence);
  EXPECT_EQ(live_gate(t.app, generation), (LiveGate{std::nullopt, true}));
  EXPECT_EQ(live_gate(t.app, generation + 1), (LiveGate{EndReason::stopped_at_pc, false}));

  test::write_file(t.presence_path(41), R"({"status":"signed_out","privacy":{"stills":true}})");
  EXPECT_EQ(live_gate(t.app, generation), (LiveGate{EndReason::paused_at_pc, false}));

  test::write_file(t.presence_path(41), std::string(20481, ' '));
  EXPECT_EQ(live_gate(t.app, generation), (LiveGate{EndReason::paused_at_pc, false}));

  test::write_file(t.presence_path(41), ok_presence);
  t.shared.lock()->stopped_until = now;
  EXPECT_EQ(live_gate(t.app, generation), (LiveGate{std::nullopt, false}));
  EXPECT_EQ(t.shared.lock()->stopped_until, std::nullopt);
}

// The cache a session reads the presence file through: with a watch, the file is read when the
// client's process is new and then only after the watch reported a change; without one, at every
// ask, the watch being tried again a second later.
TEST(PresenceCache, ReadsAgainOnlyWhenTheWatchReportsAChange) {
  test::TestApp t;
  t.files.set_watching(true);
  t.run_client(41, ok_presence);
  const auto path = t.presence_path(41);
  PresenceCache cache(t.files);
  const auto& env = t.environment;
  auto read = [&] { return cache.read(env, t.shared.lock()->client_record, t.clock); };
  EXPECT_EQ(read(), presence(ok_presence));
  EXPECT_EQ(t.files.count("watch", path.string()), 1u);

  // A change the watch does not report stays unseen: the disk is not looked at.
  test::write_file(path, remote_presence);
  EXPECT_EQ(read(), presence(ok_presence));
  t.files.touch(path);
  EXPECT_EQ(read(), presence(remote_presence));
  std::filesystem::remove(path);
  EXPECT_EQ(read(), presence(remote_presence));
  t.files.touch(path);
  EXPECT_EQ(read(), std::nullopt);
  test::write_file(path, ok_presence);
  t.files.touch(path);
  EXPECT_EQ(read(), presence(ok_presence));
  EXPECT_EQ(t.files.count("watch"), 1u) << "one watch for one client process";
}

TEST(PresenceCache, WithoutAWatchReadsTheFileAtEveryAsk) {
  test::TestApp t;
  t.run_client(41, ok_presence);
  const auto path = t.presence_path(41);
  PresenceCache cache(t.files);
  auto read = [&] { return cache.read(t.environment, t.shared.lock()->client_record, t.clock); };
  EXPECT_EQ(read(), presence(ok_presence));
  test::write_file(path, remote_presence);
  EXPECT_EQ(read(), presence(remote_presence));
  t.clock.advance(PresenceCache::watch_retry - std::chrono::milliseconds(1));
  test::write_file(path, ok_presence);
  EXPECT_EQ(read(), presence(ok_presence));
  EXPECT_EQ(t.files.count("watch"), 1u) << "tried again only a second later";

  // Once a watch can be made, it is trusted.
  t.files.set_watching(true);
  t.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(read(), presence(ok_presence));
  EXPECT_EQ(t.files.count("watch"), 2u);
  test::write_file(path, remote_presence);
  EXPECT_EQ(read(), presence(ok_presence));
}

TEST(PresenceCache, FollowsTheRunningClientProcess) {
  test::TestApp t;
  t.files.set_watching(true);
  PresenceCache cache(t.files);
  auto read = [&] { return cache.read(t.environment, t.shared.lock()->client_record, t.clock); };
  EXPECT_EQ(read(), std::nullopt) << "no client";
  t.run_client(41, ok_presence);
  EXPECT_EQ(read(), presence(ok_presence));
  t.run_client(42, remote_presence);
  EXPECT_EQ(read(), presence(remote_presence));
  EXPECT_EQ(t.files.count("watch", t.presence_path(42).string()), 1u);
  EXPECT_EQ(t.files.open_watches(), 1u) << "the first client's watch went";
  t.shared.lock()->client_record.process.reset();
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_EQ(t.files.open_watches(), 0u);
}

TEST(LiveGate, ThroughTheCacheDecidesAsWithout) {
  test::TestApp t;
  t.clock.set_wall_ms(now);
  const uint64_t generation = t.shared.lock()->live_generation;
  t.files.set_watching(true);
  PresenceCache cache(t.files);
  EXPECT_EQ(live_gate(t.app, generation, &cache), (LiveGate{EndReason::paused_at_pc, false}));  // no client
  t.run_client(41, remote_presence);
  EXPECT_EQ(live_gate(t.app, generation, &cache), (LiveGate{std::nullopt, true}));
  test::write_file(t.presence_path(41), R"({"status":"signed_out","privacy":{"stills":true}})");
  t.files.touch(t.presence_path(41));
  EXPECT_EQ(live_gate(t.app, generation, &cache), (LiveGate{EndReason::paused_at_pc, false}));
}

}  // namespace
}  // namespace korvane::live

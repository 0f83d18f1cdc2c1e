/*
 * Exercises the in-memory audio facility through the interface its users see and through its
 * scripting side. Endpoints and sessions are set up first; then a session manager or an endpoint
 * watcher is opened, and events raised by the test return how many listeners they reached.
 * Dropping the manager or subscription ends the notifications, and the last test checks that this
 * holds while other threads are calling in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio.h"

namespace {

using korvane::platform::AudioFlow;
using korvane::platform::AudioSessionInfo;
using korvane::platform::EndpointEvent;
using korvane::platform::fake::FakeAudio;

AudioSessionInfo session(const std::string& id) {
  return {id, false, false, 7u, std::nullopt, std::nullopt};
}

// Only spk-1 starts with a session; spk-2 is there so that tests can act on an endpoint nobody
// manages. Each test gets a fresh instance.
struct AudioFixture : ::testing::Test {
  FakeAudio audio;
  void SetUp() override {
    audio.set_endpoints(AudioFlow::capture, {{"mic-1", "USB Mic"}});
    audio.set_endpoints(AudioFlow::render, {{"spk-1", "Speakers"}, {"spk-2", "Headset"}});
    audio.set_sessions("spk-1", {{"s1", false, false, 4242u, "webview", "/usr/lib/web"}});
  }
};

TEST_F(AudioFixture, EndpointsAreListedPerFlowAndScriptedFailuresAreOneShot) {
  audio.fail_next("active_endpoints");
  EXPECT_FALSE(audio.active_endpoints(AudioFlow::capture));
  auto capture = audio.active_endpoints(AudioFlow::capture);
  auto render = audio.active_endpoints(AudioFlow::render);
  ASSERT_TRUE(capture && render);
  ASSERT_EQ(capture->size(), 1u);
  EXPECT_EQ((*capture)[0].name, "USB Mic");
  ASSERT_EQ(render->size(), 2u);
  EXPECT_EQ((*render)[1].id, "spk-2");
  // The scripted failure counts as a call too: one failed and two answered.
  EXPECT_EQ(audio.count("active_endpoints"), 3u);
}

TEST_F(AudioFixture, ManagerLabelsSessionsAndHearsNewOnesUntilItIsDropped) {
  int created = 0;
  auto manager = audio.open_session_manager("spk-1", [&] { ++created; });
  ASSERT_TRUE(manager);
  EXPECT_FALSE(audio.open_session_manager("gone", [] {}));  // no such active endpoint

  ASSERT_TRUE((*manager)->set_display_name("s1", "Korvane"));
  ASSERT_TRUE((*manager)->set_icon_path("s1", "/opt/korvane/korvane"));
  EXPECT_FALSE((*manager)->set_display_name("s9", "Korvane"));
  auto s1 = audio.session("spk-1", "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->display_name, "Korvane");
  EXPECT_EQ(s1->icon_path, "/opt/korvane/korvane");

  // The return value is the number of managers told about the new session.
  EXPECT_EQ(audio.create_session("spk-1", session("s2")), 1u);
  EXPECT_EQ(audio.create_session("spk-2", session("t1")), 0u);  // no manager there
  auto sessions = (*manager)->sessions();
  ASSERT_TRUE(sessions);
  // The fixture's s1 and the s2 just created; t1 belongs to the other endpoint.
  EXPECT_EQ(sessions->size(), 2u);
  EXPECT_EQ(audio.live_managers(), std::vector<std::string>{"spk-1"});

  // Resets the pointer held in the result, which destroys the manager, so s3 reaches nobody and
  // created stays at 1.
  manager->reset();
  EXPECT_TRUE(audio.live_managers().empty());
  EXPECT_EQ(audio.create_session("spk-1", session("s3")), 0u);
  EXPECT_EQ(created, 1);
}

// A failed registration costs only the callback: the manager still opens, counts as live and can
// label s2, a session it was never told about.
TEST_F(AudioFixture, ManagerWhoseNotificationFailedStillWorksButHearsNothing) {
  audio.fail_next("register_sessions");
  int created = 0;
  auto manager = audio.open_session_manager("spk-1", [&] { ++created; });
  ASSERT_TRUE(manager);
  EXPECT_EQ(audio.create_session("spk-1", session("s2")), 0u);
  EXPECT_EQ(created, 0);
  EXPECT_TRUE((*manager)->set_display_name("s2", "Korvane"));
  EXPECT_EQ(audio.live_managers().size(), 1u);
}

TEST_F(AudioFixture, EndpointEventsReachWatchersUntilTheirSubscriptionEnds) {
  std::vector<EndpointEvent::Kind> seen;
  auto sub = audio.watch_endpoints([&](const EndpointEvent& e) { seen.push_back(e.kind); });
  ASSERT_TRUE(sub);
  EXPECT_EQ(audio.raise_endpoint_event({EndpointEvent::Kind::added, "mic-2"}), 1u);
  EXPECT_EQ(audio.raise_endpoint_event({EndpointEvent::Kind::default_changed, "spk-2"}), 1u);
  sub->reset();
  EXPECT_EQ(audio.watcher_count(), 0u);
  EXPECT_EQ(audio.raise_endpoint_event({EndpointEvent::Kind::removed, "mic-2"}), 0u);
  EXPECT_EQ(seen, (std::vector{EndpointEvent::Kind::added, EndpointEvent::Kind::default_changed}));
}

// The system calls the notification objects on threads of its own while the audio-labels thread
// enumerates and ends registrations; once an ending returns, no callback may still run.
TEST_F(AudioFixture, EndingASubscriptionWaitsOutARunningCallbackAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    // Set only after the reset has returned, so a callback that reads true here has outlived its
    // subscription and counts as late.
    std::atomic<bool> ended{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    auto sub = audio.watch_endpoints([&](const EndpointEvent&) {
      ++calls;
      std::this_thread::yield();
      if (ended.load()) ++late;
    });
    // Checked before any thread starts, since returning early with a joinable std::thread would
    // terminate the program.
    ASSERT_TRUE(sub);
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
      while (!stop.load()) audio.raise_endpoint_event({EndpointEvent::Kind::state_changed, "spk-1"});
    });
    std::thread lister([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(audio.active_endpoints(AudioFlow::render));
    });
    while (calls.load() == 0) std::this_thread::yield();
    // The wait above guarantees that callbacks are already arriving, so the ending competes with a
    // busy raiser.
    sub->reset();
    ended = true;
    lister.join();
    // Has to precede the join, because the raiser loops until it sees this flag.
    stop = true;
    raiser.join();
    EXPECT_EQ(late.load(), 0);
  }
}

}  // namespace

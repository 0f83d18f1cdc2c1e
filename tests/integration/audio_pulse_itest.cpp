// The audio platform on a private PulseAudio server with null sinks and sources: the endpoint
// lists, device notifications as a watcher sees them, the streams on a device; and the grant
// rule that lets portal pages have the microphone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/audio_route.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/window_policy.h"
#include "sound_server.h"

#if defined(__SANITIZE_THREAD__)
// libpulse hands memory blocks between its loop threads through lock-free lists built on atomics
// in code that is not instrumented, so ThreadSanitizer sees their reuse as races.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\n";
}
#endif

namespace korvane {
namespace {

namespace fs = std::filesystem;
using platform::AudioEndpointInfo;
using platform::AudioFlow;
using platform::EndpointEvent;
using platform::linux_layer::PulseAudio;
using testing::PrivateSoundServer;

TEST(PulseAudioPlatform, WithoutAServerEveryListIsUnavailable) {
  PulseAudio audio;
  auto listed = audio.active_endpoints(AudioFlow::render);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message.find("unavailable"), std::string::npos);
  EXPECT_EQ(desktop::enumerate_audio_endpoints(audio).error(), "audio_devices_unavailable");
}

struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<EndpointEvent> seen;
  void add(const EndpointEvent& e) {
    std::lock_guard held(mutex);
    seen.push_back(e);
    cv.notify_all();
  }
  bool wait_for(EndpointEvent::Kind kind, const std::string& id) {
    std::unique_lock held(mutex);
    return cv.wait_for(held, std::chrono::seconds(5), [&] {
      for (const auto& e : seen)
        if (e.kind == kind && e.endpoint_id == id) return true;
      return false;
    });
  }
};

TEST(PulseAudioPlatform, ListsDevicesAndReportsTheirChanges) {
  PrivateSoundServer server;
  PulseAudio audio;
  auto sinks = audio.active_endpoints(AudioFlow::render);
  auto sources = audio.active_endpoints(AudioFlow::capture);
  ASSERT_TRUE(sinks && sources);
  EXPECT_EQ(*sinks, (std::vector<AudioEndpointInfo>{{"spk", "Test Speakers"}}));
  // The sink's monitor is no microphone.
  EXPECT_EQ(*sources, (std::vector<AudioEndpointInfo>{{"mic", "Test Mic"}}));
  auto devices = desktop::enumerate_audio_endpoints(audio);
  ASSERT_TRUE(devices);
  EXPECT_EQ(desktop::audio_devices_json(*devices).dump(),
            R"({"inputs":[{"id":"mic","name":"Test Mic"}],"outputs":[{"id":"spk","name":"Test Speakers"}]})");

  Events events;
  auto watch = audio.watch_endpoints([&](const EndpointEvent& e) { events.add(e); });
  ASSERT_TRUE(watch);
  ASSERT_EQ(server.run("pactl load-module module-null-sink sink_name=usb "
                       "sink_properties=device.description=Headset"),
            0);
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::added, "usb"));
  ASSERT_EQ(server.run("pacmd update-sink-proplist usb device.description=Renamed"), 0);
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::friendly_name_changed, "usb"));
  ASSERT_EQ(server.run("pactl set-default-sink usb"), 0);
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::default_changed, ""));
  ASSERT_EQ(server.run("pactl unload-module module-null-sink"), 0);
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::removed, "usb"));
  {
    std::lock_guard held(events.mutex);
    // The monitors that came and went with the sink are no endpoints.
    for (const auto& e : events.seen) EXPECT_EQ(e.endpoint_id.find(".monitor"), std::string::npos);
  }
  watch->reset();
  sinks = audio.active_endpoints(AudioFlow::render);
  ASSERT_TRUE(sinks);
  EXPECT_TRUE(sinks->empty());
}

TEST(PulseAudioPlatform, SessionsAreTheStreamsOfADevice) {
  PrivateSoundServer server;
  PulseAudio audio;
  int created = 0;
  std::mutex m;
  auto manager = audio.open_session_manager("spk", [&] {
    std::lock_guard held(m);
    ++created;
  });
  ASSERT_TRUE(manager);
  EXPECT_FALSE(audio.open_session_manager("nothing", [] {}));
  // A stream of another program: pacat playing silence into the sink.
  pid_t player = fork();
  if (player == 0) {
    execlp("sh", "sh", "-c", "head -c 4000000 /dev/zero | pacat --device=spk --client-name=Player", nullptr);
    _exit(127);
  }
  std::vector<platform::AudioSessionInfo> sessions;
  for (int i = 0; i < 200 && sessions.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto listed = (*manager)->sessions();
    ASSERT_TRUE(listed);
    sessions = *listed;
  }
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].display_name, "Player");
  ASSERT_TRUE(sessions[0].process_id);
  EXPECT_NE(*sessions[0].process_id, 0u);
  {
    std::lock_guard held(m);
    EXPECT_GE(created, 1);
  }
  // Another client's stream keeps its own labels.
  EXPECT_FALSE((*manager)->set_display_name(sessions[0].id, "Korvane"));
}

TEST(PortalPermissions, OnlyTheMicrophoneForPortalPagesOfPortalWindows) {
  using platform::linux_shell::grant_permission;
  using platform::linux_shell::PermissionFacts;
  using Kind = platform::linux_shell::PermissionKind;
  const std::string origin = "https://korvane.test";
  struct Case {
    const char* what;
    PermissionFacts facts;
    bool granted;
  };
  auto mic = [&](std::string_view label, std::string_view url) {
    return PermissionFacts{label, Kind::media, true, false, false, url, origin};
  };
  const std::vector<Case> cases = {
      {"chat portal microphone", mic("chat", "https://korvane.test/portal/messages"), true},
      {"ship page", mic("ship", "https://korvane.test/portal/ship"), true},
      {"viewer", mic("viewer-3", "https://korvane.test/portal"), true},
      {"settings window", mic("settings", "https://korvane.test/portal"), false},
      {"agent window", mic("agent", "https://korvane.test/portal"), false},
      {"another origin", mic("chat", "https://evil.test/portal"), false},
      {"another port", mic("chat", "https://korvane.test:8443/portal"), false},
      {"plain http", mic("chat", "http://korvane.test/portal"), false},
      {"not a portal path", mic("chat", "https://korvane.test/portalx"), false},
      {"sign-in page", mic("chat", "https://korvane.test/auth/login"), false},
      {"no origin configured",
       {"chat", Kind::media, true, false, false, "https://korvane.test/portal", ""},
       false},
      {"camera too", {"chat", Kind::media, true, true, false, "https://korvane.test/portal", origin}, false},
      {"camera alone",
       {"chat", Kind::media, false, true, false, "https://korvane.test/portal", origin},
       false},
      {"screen", {"chat", Kind::media, true, false, true, "https://korvane.test/portal", origin}, false},
      {"device names",
       {"chat", Kind::device_info, false, false, false, "https://korvane.test/portal", origin},
       true},
      {"location",
       {"chat", Kind::geolocation, false, false, false, "https://korvane.test/portal", origin},
       false},
      {"notifications",
       {"chat", Kind::notifications, false, false, false, "https://korvane.test/portal", origin},
       false},
      {"clipboard",
       {"chat", Kind::clipboard, false, false, false, "https://korvane.test/portal", origin},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_permission(c.facts), c.granted) << c.what;
}

}  // namespace
}  // namespace korvane

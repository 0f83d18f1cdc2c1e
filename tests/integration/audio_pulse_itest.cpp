// The audio platform on a private PulseAudio server with null sinks and sources: the endpoint
// lists, device notifications as a watcher sees them, the streams on a device; and the grant
// rule that lets portal pages have the microphone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
  // ThreadSanitizer's runtime calls this hook for its built-in suppressions, one per line. Each
  // pattern is matched against the library's file name, so the first stops matching when
  // libpulsecommon carries another version in its name.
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
using platform::linux_layer::PulseTiming;
using testing::PrivateSoundServer;
using namespace std::chrono_literals;

// No server is started here. The platform layer reports free text containing "unavailable", while
// the desktop layer answers with one fixed word, so the two are checked differently.
TEST(PulseAudioPlatform, WithoutAServerEveryListIsUnavailable) {
  PulseAudio audio;
  auto listed = audio.active_endpoints(AudioFlow::render);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message.find("unavailable"), std::string::npos);
  EXPECT_EQ(desktop::enumerate_audio_endpoints(audio).error(), "audio_devices_unavailable");
}

// Collects what a watch reports. The callback may run on another thread than the test, so each
// access to the list needs the mutex.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<EndpointEvent> seen;
  void add(const EndpointEvent& e) {
    std::lock_guard held(mutex);
    seen.push_back(e);
    cv.notify_all();
  }
  // Locked: how many of `kind` came for `id`.
  long count(EndpointEvent::Kind kind, const std::string& id) const {
    // Takes no lock itself, because wait_for calls it with the mutex already held and a std::mutex
    // cannot be locked twice by one thread. Other callers must lock first.
    return std::count_if(seen.begin(), seen.end(),
                         [&](const EndpointEvent& e) { return e.kind == kind && e.endpoint_id == id; });
  }
  // Counts everything seen since the start, so an event that arrived before the call satisfies it
  // at once. With times = 2 it returns only after the second such event, or false after 5 s.
  bool wait_for(EndpointEvent::Kind kind, const std::string& id, long times = 1) {
    std::unique_lock held(mutex);
    return cv.wait_for(held, std::chrono::seconds(5), [&] { return count(kind, id) >= times; });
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

  // Declared before the watch whose callback refers to it, so it is destroyed after the watch.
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
  // A change of the default is reported with an empty endpoint id, unlike the events about one
  // device.
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::default_changed, ""));
  // Unloading by module name removes every null sink, not just the one added above. That is why
  // "spk" is gone too and the final list is empty.
  ASSERT_EQ(server.run("pactl unload-module module-null-sink"), 0);
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::removed, "usb"));
  {
    // The watch is still running here, so the list must be locked while it is read.
    std::lock_guard held(events.mutex);
    // The monitors that came and went with the sink are no endpoints.
    for (const auto& e : events.seen) EXPECT_EQ(e.endpoint_id.find(".monitor"), std::string::npos);
  }
  watch->reset();
  sinks = audio.active_endpoints(AudioFlow::render);
  ASSERT_TRUE(sinks);
  EXPECT_TRUE(sinks->empty());
}

// A Unix socket that takes every connection and never says a word, named by PULSE_SERVER while
// it lives.
class SilentServer {
 public:
  SilentServer() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    path_ = fs::path(runtime ? runtime : "/tmp") / "silent-sound";
    // A socket file left from an earlier run would make bind fail, as the address would already be
    // in use.
    fs::remove(path_);
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // On failure the accepting thread is never started and PULSE_SERVER stays unset; listening()
    // then returns false, which the test checks first.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0)
      return;
    accepter_ = std::thread([this] {
      while (true) {
        int fd = accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, and that ends the loop.
        if (fd < 0) return;
        std::lock_guard held(mutex_);
        // A connection accepted after closing began is closed here and not added to the list the
        // destructor is about to empty.
        if (closing_) {
          close(fd);
          return;
        }
        // The descriptor is kept open on purpose: closing it would show the client a lost
        // connection, not a server that stays silent.
        taken_.push_back(fd);
      }
    });
    // Set only once the socket is listening, so a client that follows the variable finds something
    // to connect to. It applies to the whole process.
    setenv("PULSE_SERVER", ("unix:" + path_.string()).c_str(), 1);
  }
  // The order matters. The flag is set first, then shutdown wakes the thread blocked in accept,
  // and only after the join are the descriptors closed, so the thread never uses a closed
  // listener. After the join nobody else touches taken_, so it is read without the lock.
  ~SilentServer() {
    unsetenv("PULSE_SERVER");
    {
      std::lock_guard held(mutex_);
      closing_ = true;
    }
    shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    close(listener_);
    for (int fd : taken_) close(fd);
    fs::remove(path_);
  }
  // The thread exists only if bind and listen succeeded, so its being joinable tells whether the
  // constructor got through.
  bool listening() const { return accepter_.joinable(); }
  size_t connections() {
    std::lock_guard held(mutex_);
    return taken_.size();
  }

 private:
  fs::path path_;
  int listener_ = -1;
  std::thread accepter_;
  std::mutex mutex_;
  bool closing_ = false;
  std::vector<int> taken_;
};

// How long `call` took and the message it failed with ("" when it did not fail).
template <class Call>
std::pair<std::chrono::milliseconds, std::string> timed_failure(Call&& call) {
  // The steady clock is not moved by changes of the system time, so the measured span can be
  // compared with the bounds.
  const auto began = std::chrono::steady_clock::now();
  std::string message = call();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began),
          message};
}

// Success becomes an empty string, in which a search for "unavailable" finds nothing, so a call
// that wrongly succeeds fails the test as well.
template <class T>
std::string failure_of(const platform::Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// Each call is held between two limits: it must wait for about the reply bound, yet return long
// before a hang would be noticed. With a bound of 400 ms, anything from 350 ms to just under 2 s
// passes.
TEST(PulseAudioPlatform, AServerThatTakesTheConnectionAndNeverAnswersFailsEveryCallInTime) {
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  PulseAudio audio(PulseTiming{.reply_bound = 400ms});
  struct Case {
    const char* what;
    std::function<std::string()> call;
  };
  const std::vector<Case> cases = {
      {"capture list", [&] { return failure_of(audio.active_endpoints(AudioFlow::capture)); }},
      {"render list", [&] { return failure_of(audio.active_endpoints(AudioFlow::render)); }},
      {"session manager", [&] { return failure_of(audio.open_session_manager("spk", [] {})); }},
  };
  for (const auto& c : cases) {
    // Taken before the call, so the later comparison proves that this very call opened a
    // connection and did not fail earlier for some other reason.
    const size_t before = silent.connections();
    auto [took, message] = timed_failure(c.call);
    EXPECT_NE(message.find("unavailable"), std::string::npos) << c.what << ": " << message;
    EXPECT_GE(took, 350ms) << c.what;  // it did wait for an answer
    EXPECT_LT(took, 2s) << c.what;
    EXPECT_GT(silent.connections(), before) << c.what << " never reached the socket";
  }
  // A watch does not wait on it for longer than the bound either; it goes on trying instead.
  const auto began = std::chrono::steady_clock::now();
  // Starting a watch succeeds even though the server never answered, unlike the list calls above.
  auto watch = audio.watch_endpoints([](const EndpointEvent&) {});
  EXPECT_TRUE(watch) << watch.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // The blocking job of the routing passes gives the word of an unreachable server.
  auto [took, word] = timed_failure([&] { return desktop::enumerate_audio_endpoints(audio).error(); });
  EXPECT_EQ(word, "audio_devices_unavailable");
  EXPECT_LT(took, 2s);
  // Without a bound of the caller's, a few seconds are the most.
  PulseAudio plain;
  auto [plain_took, plain_message] =
      timed_failure([&] { return failure_of(plain.active_endpoints(AudioFlow::render)); });
  EXPECT_NE(plain_message.find("unavailable"), std::string::npos) << plain_message;
  EXPECT_LT(plain_took, 5s);
}

TEST(PulseAudioPlatform, AServerThatStopsAnsweringFailsQueriesInTimeAndIsUsedAgainOnceItGoesOn) {
  PrivateSoundServer server;
  PulseAudio audio(PulseTiming{.reply_bound = 400ms});
  // Opened while the server still answers, so the sessions() call below tests a manager that was
  // good before the pause.
  auto manager = audio.open_session_manager("spk", [] {});
  ASSERT_TRUE(manager);
  Events events;
  auto watch = audio.watch_endpoints([&](const EndpointEvent& e) { events.add(e); });
  ASSERT_TRUE(watch);
  // The paused server is not gone, only mute. The final check relies on this difference: no device
  // may be reported as removed, whereas a server that ends takes its devices with it.
  server.pause(true);
  auto [took, message] = timed_failure([&] { return failure_of((*manager)->sessions()); });
  EXPECT_NE(message.find("unavailable"), std::string::npos) << message;
  EXPECT_LT(took, 2s);
  auto [list_took, list_message] =
      timed_failure([&] { return failure_of(audio.active_endpoints(AudioFlow::render)); });
  EXPECT_NE(list_message.find("unavailable"), std::string::npos) << list_message;
  EXPECT_LT(list_took, 2s);
  // Needed before the next query, which would otherwise run into the 400 ms bound like the two
  // before it.
  server.pause(false);
  // The server is back: new calls work, and the watch that waited through it still reports.
  auto sinks = audio.active_endpoints(AudioFlow::render);
  ASSERT_TRUE(sinks) << sinks.error().message;
  EXPECT_EQ(sinks->size(), 1u);
  ASSERT_EQ(server.run("pactl load-module module-null-sink sink_name=usb "
                       "sink_properties=device.description=Headset"),
            0);
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::added, "usb"));
  // Declared after the watch, so the lock is released before the watch is destroyed and a callback
  // waiting for the mutex cannot hold up the teardown.
  std::lock_guard held(events.mutex);
  for (const auto& e : events.seen) EXPECT_NE(e.kind, EndpointEvent::Kind::removed) << e.endpoint_id;
}

TEST(PulseAudioPlatform, AWatchConnectsAgainAfterTheServerCrashesOrRestarts) {
  PrivateSoundServer server;
  // Short retry times keep the test quick: with at most 400 ms between attempts, a server that
  // comes back is found well within the 5 s of wait_for.
  PulseAudio audio(PulseTiming{.reply_bound = 1s, .first_retry = 50ms, .longest_retry = 400ms});
  Events events;
  auto watch = audio.watch_endpoints([&](const EndpointEvent& e) { events.add(e); });
  ASSERT_TRUE(watch);
  // Events::count expects the mutex to be held, so this wrapper takes it for the checks made
  // outside wait_for.
  auto count = [&](EndpointEvent::Kind kind, const std::string& id) {
    std::lock_guard held(events.mutex);
    return events.count(kind, id);
  };
  // One way for the server to go away, with the time it stays away and the name of the sink
  // plugged in afterwards. Each round uses a new sink name, so waiting for its first "added" event
  // cannot be satisfied by an earlier round.
  struct Round {
    const char* what;
    int signal;
    std::chrono::milliseconds down;  // long enough for several attempts to fail
    const char* sink;
  };
  // SIGKILL gives the server no chance to clean up, while SIGTERM lets it end in order; the watch
  // has to recover from both.
  const std::vector<Round> rounds = {{"crash", SIGKILL, 100ms, "usb1"}, {"restart", SIGTERM, 1500ms, "usb2"}};
  for (size_t n = 0; n < rounds.size(); ++n) {
    const auto& r = rounds[n];
    // The event counts run on across rounds. Devices present when the watch began gave no "added"
    // event, so after round 1 "spk" has one removal and one addition, and after round 2 two of
    // each.
    server.stop(r.signal);
    // While the server is away its devices are not there.
    const long round = long(n + 1);
    EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::removed, "spk", round)) << r.what;
    EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::removed, "mic", round)) << r.what;
    std::this_thread::sleep_for(r.down);
    ASSERT_TRUE(server.start()) << r.what;
    // The new server's devices are news, and so is one plugged in there.
    ASSERT_TRUE(events.wait_for(EndpointEvent::Kind::added, "spk", round)) << r.what;
    EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::added, "mic", round)) << r.what;
    ASSERT_EQ(server.run(std::string("pactl load-module module-null-sink sink_name=") + r.sink +
                         " sink_properties=device.description=Headset"),
              0);
    EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::added, r.sink)) << r.what;
    // Exact equality, where wait_for accepts more: a failed attempt during the down time must not
    // report the same device as removed or added again.
    EXPECT_EQ(count(EndpointEvent::Kind::removed, "spk"), round) << r.what;
    EXPECT_EQ(count(EndpointEvent::Kind::added, "spk"), round) << r.what;
  }
  // The monitor sources are no endpoints, after a reconnection neither.
  std::lock_guard held(events.mutex);
  for (const auto& e : events.seen) EXPECT_EQ(e.endpoint_id.find(".monitor"), std::string::npos);
}

TEST(PulseAudioPlatform, AWatchStartedBeforeTheServerReportsItsDevicesOnceItComes) {
  PrivateSoundServer server;
  // The server is up once constructed, so it is stopped again here to have the watch begin with
  // nothing to connect to.
  server.stop(SIGTERM);
  PulseAudio audio(PulseTiming{.reply_bound = 1s, .first_retry = 50ms, .longest_retry = 400ms});
  Events events;
  auto watch = audio.watch_endpoints([&](const EndpointEvent& e) { events.add(e); });
  ASSERT_TRUE(watch) << watch.error().message;
  std::this_thread::sleep_for(300ms);  // several attempts find nothing
  {
    std::lock_guard held(events.mutex);
    // Failed attempts are silent: with no device known yet, there is nothing to report as removed.
    EXPECT_TRUE(events.seen.empty());
  }
  ASSERT_TRUE(server.start());
  // Here the devices count as added, because the watch began with none. A watch begun on a running
  // server reports only later changes.
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::added, "spk"));
  EXPECT_TRUE(events.wait_for(EndpointEvent::Kind::added, "mic"));
  std::lock_guard held(events.mutex);
  for (const auto& e : events.seen) EXPECT_NE(e.kind, EndpointEvent::Kind::removed) << e.endpoint_id;
}

TEST(PulseAudioPlatform, SessionsAreTheStreamsOfADevice) {
  PrivateSoundServer server;
  PulseAudio audio;
  // The counter and its mutex are declared before the manager, so they outlive the callback that
  // uses them. The mutex is there because the callback may come on another thread.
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
  // The child replaces itself with a shell. If that fails, _exit ends it at once, without running
  // the test program's own exit handlers in the copy.
  if (player == 0) {
    // At pacat's defaults of 44.1 kHz, 16 bits and stereo, 4000000 bytes last about 22 s, longer
    // than the poll below goes on looking.
    execlp("sh", "sh", "-c", "head -c 4000000 /dev/zero | pacat --device=spk --client-name=Player", nullptr);
    _exit(127);
  }
  std::vector<platform::AudioSessionInfo> sessions;
  // The stream appears some time after the fork, so the list is polled: 200 rounds of 25 ms, about
  // 5 s of waiting, ending early at the first session.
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
  // The process id is optional, so its presence is asserted before it is read.
  ASSERT_TRUE(sessions[0].process_id);
  EXPECT_NE(*sessions[0].process_id, 0u);
  {
    std::lock_guard held(m);
    // At least one, as the test does not fix how often the callback comes for a single stream.
    EXPECT_GE(created, 1);
  }
  // Another client's stream keeps its own labels.
  EXPECT_FALSE((*manager)->set_display_name(sessions[0].id, "Korvane"));
}

// A table of requests against one rule. The window's label, the page's origin and path and the
// kind of request must all fit; one mismatch is enough for a refusal.
TEST(PortalPermissions, OnlyTheMicrophoneForPortalPagesOfPortalWindows) {
  using platform::linux_layer::grant_permission;
  using platform::linux_layer::PermissionFacts;
  using Kind = platform::linux_layer::PermissionKind;
  const std::string origin = "https://korvane.test";
  struct Case {
    const char* what;
    PermissionFacts facts;
    bool granted;
  };
  // Fills in a request for the microphone alone. The three flags stand for microphone, camera and
  // screen in that order, as the cases that set them by hand show.
  auto mic = [&](std::string_view label, std::string_view url) {
    return PermissionFacts{label, Kind::media, true, false, false, url, origin};
  };
  // Most cases differ from a granted one in a single fact, so a failure points at the check
  // concerned. The origin must match in scheme, host and port, so port 8443 is refused. The path
  // is matched by whole segments: /portal and /portal/ship pass, /portalx does not. A request for
  // microphone and camera together is refused as a whole, not granted in part.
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
  // EXPECT does not stop the loop, so one run shows every case that fails, each by its
  // description.
  for (const auto& c : cases) EXPECT_EQ(grant_permission(c.facts), c.granted) << c.what;
}

}  // namespace
}  // namespace korvane

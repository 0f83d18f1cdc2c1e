// The audio-labels thread on the in-memory audio system: which streams count as the program's,
// and what a device change leads to.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/audio_labels.h"
#include "desktop/audio_route.h"
#include "test_app.h"

namespace korvane {
namespace {

using desktop::descends_from_program;
using desktop::WebviewProcessMap;

// The pid the tests give the program itself. A chain of parents has to end here to count, and
// LabelsApp reports the same number as the current process.
constexpr uint32_t own = 100;

// One row of the descent table. `webview` maps a web process to its parent, so a pid that is no
// key there is no web process, and a chain that reaches one other than `own` is refused.
struct DescentCase {
  const char* what;
  uint32_t pid;
  WebviewProcessMap webview;
  // A pid left out here has no readable start time: the probe below answers nullopt for it, as for
  // a process that has ended.
  std::map<uint32_t, uint64_t> started;  // running processes and their start times
  bool descends;
};

// Builds a straight chain that ends at the program. With `links` = 2 the map is 1000 -> 1001 and
// 1001 -> 100, because only the last link gets `own` as its parent.
WebviewProcessMap chain_of(uint32_t links) {
  // 1000 -> 1001 -> ... -> own: `links` web processes.
  WebviewProcessMap map;
  for (uint32_t i = 0; i < links; ++i) map[1000 + i] = i + 1 == links ? own : 1000 + i + 1;
  return map;
}

// Gives each process of a chain a start time that fits its place: 1000 gets 9000, its parent 1001
// gets 8999, and the program gets 1. No link then fails for its age, so the sixteen and seventeen
// cases differ in length alone.
std::map<uint32_t, uint64_t> aged(const WebviewProcessMap& map) {
  std::map<uint32_t, uint64_t> out{{own, 1}};
  for (const auto& [pid, parent] : map) out[pid] = 10'000 - pid;  // parents start earlier
  return out;
}

TEST(AudioDescent, Table) {
  // These two chains pin the limit from both sides: sixteen links are accepted and seventeen
  // refused, although every parent and start time in both is in order.
  const auto sixteen = chain_of(16);    // 16 web processes up to the program
  const auto seventeen = chain_of(17);  // one more
  const std::vector<DescentCase> cases = {
      {"the program itself", own, {}, {{own, 5}}, true},
      {"web process under the browser process under the program",
       300,
       {{300, 200}, {200, own}},
       {{300, 30}, {200, 20}, {own, 10}},
       true},
      {"a parent that is no web process", 300, {{300, 200}}, {{300, 30}, {200, 20}, {own, 10}}, false},
      {"a web process of another program",
       300,
       {{300, 200}, {200, 7}},
       {{300, 30}, {200, 20}, {7, 1}},
       false},
      {"a reused pid, started after the process it would have come from",
       300,
       {{300, 200}, {200, own}},
       {{300, 30}, {200, 40}, {own, 10}},
       false},
      {"a process of the chain has ended", 300, {{300, 200}, {200, own}}, {{300, 30}, {own, 10}}, false},
      {"the program's own start unreadable", 300, {{300, own}}, {{300, 30}}, false},
      {"sixteen web processes", 1000, sixteen, aged(sixteen), true},
      {"seventeen web processes", 1000, seventeen, aged(seventeen), false},
      {"a loop", 300, {{300, 200}, {200, 300}}, {{300, 30}, {200, 20}}, false},
      {"a parent of 0", 300, {{300, 0}}, {{300, 30}}, false},
  };
  for (const auto& c : cases) {
    // Looks only at the row's own start times, so the outcome depends on the table and not on
    // processes running on the machine.
    auto probe = [&](uint32_t pid) -> std::optional<uint64_t> {
      auto it = c.started.find(pid);
      return it == c.started.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    };
    EXPECT_EQ(descends_from_program(c.pid, own, c.webview, probe), c.descends) << c.what;
  }
}

TEST(AudioDescent, WebEngineProcessNames) {
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess", "bwrap"})
    EXPECT_TRUE(desktop::is_webview_process_name(name)) << name;
  // The comparison minds case and takes whole names. The program's own executable name is no web
  // process name either.
  for (const char* name : {"webkitwebprocess", "firefox", "korvane-desktop", ""})
    EXPECT_FALSE(desktop::is_webview_process_name(name)) << name;
}

using platform::AudioFlow;
using platform::EndpointEvent;

// A test app with one device per direction and an open portal chat window, where routes can land.
// The thread uses `app` and `routes` by reference, so it has to end before they are destroyed.
struct LabelsApp : test::TestApp {
  desktop::PortalAudio routes;
  std::thread thread;
  LabelsApp() {
    shell.set_executable_path("/opt/korvane/korvane-desktop");
    processes.set_current_pid(own);
    audio.set_endpoints(AudioFlow::render, {{"spk-1", "Speakers"}});
    audio.set_endpoints(AudioFlow::capture, {{"mic-1", "Mic"}});
    platform::WindowSpec chat;
    chat.label = "chat";
    chat.content = platform::RemoteUrl{"https://" + context.service_host + "/portal"};
    (void)shell.create_window(chat);
  }
  // Kept apart from the constructor so that a test can first set up the processes and streams the
  // first pass will see.
  void start() {
    thread = std::thread([this] { desktop::label_webview_audio_sessions(app, routes); });
  }
  // The stop request comes before the join, since the join waits until the thread's function
  // returns. Destroying a std::thread that is still joinable would end the whole test program, and
  // the check covers a test that never called start().
  ~LabelsApp() {
    app.quit.request_stop();
    if (thread.joinable()) thread.join();
  }
  template <class Pred>
  bool eventually(Pred pred) {
    // The deadline runs on real time, not on the test's clock, which stands still unless a test
    // advances it. After five seconds the answer is false, so a missing effect fails the test
    // instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Each route reaches the page as one evaluated script, so the number of scripts is the number of
  // routes. The chat window has to exist.
  size_t chat_routes() { return shell.window("chat")->evaluated.size(); }
  // The thread waits the coalescing time on the test's clock.
  void let_coalesce() {
    // The clock may only move once the thread sleeps on it; time advanced earlier could be missed
    // by a sleep that begins afterwards.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(5)));
    clock.advance(std::chrono::milliseconds(80));
  }
};

TEST(AudioLabels, LabelsOnlyTheProgramsStreamsAndOnlyWhereTheyDiffer) {
  LabelsApp t;
  // Process 300 leads over 200 to the program, while 400 has the parent 7, which is no web process
  // here.
  t.processes.set_snapshot({{300, 200, "/usr/lib/webkit/WebKitWebProcess"},
                            {200, own, "/usr/lib/webkit/WebKitNetworkProcess"},
                            {400, 7, "/usr/lib/webkit/WebKitWebProcess"}});
  // Start times rise from parent to child on both chains (10, 20, 30 and 1, 40), so 400 is refused
  // for its parentage and not for an unreadable or wrong start time.
  for (auto [pid, start] : {std::pair{300u, 30u}, {200u, 20u}, {own, 10u}, {400u, 40u}, {7u, 1u}})
    t.processes.set_start_time(pid, start);
  // Only "ours" needs writing. "done" already has both values, and the others belong to another
  // program, have expired, are the system's or name no process.
  t.audio.set_sessions("spk-1", {{"ours", false, false, 300u, "Other", std::nullopt},
                                 {"done", false, false, 300u, "Korvane", "/opt/korvane/korvane-desktop"},
                                 {"foreign", false, false, 400u, "Other", std::nullopt},
                                 {"expired", true, false, 300u, "Other", std::nullopt},
                                 {"system", false, true, own, "Other", std::nullopt},
                                 {"shared", false, false, std::nullopt, "Other", std::nullopt}});
  t.start();
  // Six streams lead to one icon write and, below, one name write.
  ASSERT_TRUE(t.eventually([&] { return t.audio.count("set_icon_path") == 1; }));
  EXPECT_EQ(t.audio.count("set_display_name"), 1u);
  EXPECT_EQ(t.audio.session("spk-1", "ours")->display_name, "Korvane");
  EXPECT_EQ(t.audio.session("spk-1", "ours")->icon_path, "/opt/korvane/korvane-desktop");
  EXPECT_EQ(t.audio.session("spk-1", "foreign")->display_name, "Other");
  // A new stream is one pass without a rescan: no managers opened again, no route.
  const size_t opened = t.audio.count("open_session_manager");
  t.audio.create_session("spk-1", {"new", false, false, own, std::nullopt, std::nullopt});
  t.let_coalesce();
  ASSERT_TRUE(t.eventually([&] { return t.audio.session("spk-1", "new")->display_name == "Korvane"; }));
  EXPECT_EQ(t.audio.count("open_session_manager"), opened);
  EXPECT_EQ(t.chat_routes(), 0u);
}

TEST(AudioLabels, ADeviceChangeRescansOnceAndRoutesThePortalPagesAgain) {
  LabelsApp t;
  t.start();
  ASSERT_TRUE(
      t.eventually([&] { return t.audio.watcher_count() == 1 && t.audio.live_managers().size() == 2; }));
  // The first pass routes nothing.
  EXPECT_EQ(t.chat_routes(), 0u);
  // Taken after the first pass has opened both managers, so the count below measures the rescan
  // alone.
  const size_t listings = t.audio.count("active_endpoints");
  // A default change alone is no device change; other property changes neither.
  t.audio.raise_endpoint_event({EndpointEvent::Kind::default_changed, "spk-1"});
  t.audio.raise_endpoint_event({EndpointEvent::Kind::other_property_changed, "spk-1"});
  // A burst of device changes folds into one rescan.
  t.audio.set_endpoints(AudioFlow::render, {{"spk-1", "Speakers"}, {"spk-2", "Headset"}});
  // All three events arrive within one coalescing time, which passes only when the clock is
  // advanced below.
  for (int i = 0; i < 3; ++i) t.audio.raise_endpoint_event({EndpointEvent::Kind::added, "spk-2"});
  t.let_coalesce();
  ASSERT_TRUE(t.eventually([&] { return t.chat_routes() == 1; }));
  // The pass is over once the thread waits again; no second route came.
  ASSERT_TRUE(t.eventually([&] { return t.audio.count("sessions") >= 5; }));
  // The five listings awaited above are two from the first pass (mic-1, spk-1) and three from the
  // rescan, which also finds spk-2.
  EXPECT_EQ(t.chat_routes(), 1u);
  EXPECT_EQ(t.audio.count("active_endpoints"), listings + 2);  // the rescan's two flows; no device
                                                               // is chosen, so the route lists none
  EXPECT_EQ(t.audio.live_managers(), (std::vector<std::string>{"mic-1", "spk-1", "spk-2"}));
  // A new name does count as a device change, unlike the other property changes above: routes
  // carry device names, so pages need the new one.
  t.audio.raise_endpoint_event({EndpointEvent::Kind::friendly_name_changed, "spk-2"});
  t.let_coalesce();
  ASSERT_TRUE(t.eventually([&] { return t.chat_routes() == 2; }));
}

}  // namespace
}  // namespace korvane

// ctest-label: gui
// Nothing that the viewer held down stays down on the X server: the real program holds Shift and
// the left button for the test relay's viewer, and after the screen saver and its end, after the
// relay's bye, at the next session's start and after the program ends (SIGTERM, SIGINT, SIGHUP,
// Quit in the tray, its X connection killed) the server shows neither down, and the releases are
// among what XRecord saw reach it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "program_harness.h"
#include "program_windows.h"
#include "test_relay.h"
#include "tray_test_bus.h"

#include "x11_recorder.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* bar_title = "Korvane live view";

class HeldInputProgram : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(display_);
    ASSERT_TRUE(recorder_.ready());
    ASSERT_TRUE(relay_.running());
    shift_ = XKeysymToKeycode(display_, XK_Shift_L);
  }
  void TearDown() override {
    if (program_ && !ended_) (void)program_->kill();
    (void)std::system("xset s reset");
    if (display_) XCloseDisplay(display_);
  }

  void start_program() {
    const json scenario = {
        {"service_host", relay_.service_host()},
        {"start", {{{"after_ms", 1000}, {"offer", {{"session_id", "s-1"}}}}}},
    };
    program_ = start_program_in(data_.path(), scenario.dump());
    ASSERT_TRUE(program_);
  }

  std::unique_ptr<platform::ChildProcess> start_program_in(const fs::path& data,
                                                           const std::string& scenario) {
    return korvane::testing::start_program(processes_, data, {"--hidden"}, scenario,
                                           {{"KORVANE_TEST_CONNECT_TO", relay_.connect_to()},
                                            {"KORVANE_TEST_CA_FILE", relay_.ca_file().string()}});
  }

  // The viewer takes control of session `number` (1 for the first) and sees a picture.
  void join(size_t number) {
    ASSERT_TRUE(eventually([&] { return relay_.events("upgrade").size() >= number; }, 30s)) << "no session";
    frames_before_ = frames().size();
    relay_.send_viewers(json::array({{{"name", "Ana"}, {"control", true}}}));
    ASSERT_TRUE(eventually([&] { return frames().size() > frames_before_; }, 10s)) << "no picture";
  }

  std::vector<json> frames() {
    std::vector<json> out;
    for (const auto& e : relay_.events("text")) {
      auto message = json::parse(e["text"].get<std::string>(), nullptr, false);
      if (message.is_object() && message.value("t", "") == "frame") out.push_back(message);
    }
    return out;
  }
  bool state_sent(const std::string& word) {
    for (const auto& e : relay_.events("text")) {
      auto message = json::parse(e["text"].get<std::string>(), nullptr, false);
      if (message.is_object() && message.value("t", "") == "state" && message.value("screen", "") == word)
        return true;
    }
    return false;
  }

  bool held_on_server() {
    return x11_test::keys_down(display_).contains(shift_) && (x11_test::buttons_down(display_) & Button1Mask);
  }
  bool nothing_held() {
    return !x11_test::keys_down(display_).contains(shift_) &&
           (x11_test::buttons_down(display_) & Button1Mask) == 0;
  }

  // The viewer holds Shift and the left button, once the user here has left mouse and keyboard
  // alone long enough.
  void hold() {
    const auto seq = frames().back()["seq"].get<uint64_t>();
    relay_.send_json({{"t", "ack"}, {"seq", seq}});
    std::this_thread::sleep_for(3500ms);
    recorder_.clear();
    relay_.send_json({{"t", "key"}, {"seq", seq}, {"code", 16}, {"down", true}});
    relay_.send_json({{"t", "pointer"}, {"seq", seq}, {"x", 700}, {"y", 600}, {"buttons", 1}});
    ASSERT_TRUE(eventually([&] { return held_on_server(); }, 5s)) << "the viewer's input did not arrive";
  }

  // Neither is down any more, and the server got both releases.
  void expect_released(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(eventually([&] { return nothing_held(); }, 10s)) << "still down";
    const auto events = recorder_.events();
    auto seen = [&](int type, unsigned detail) {
      return std::any_of(events.begin(), events.end(), [&](const x11_test::RecordedEvent& e) {
        return e.type == type && e.detail == detail;
      });
    };
    EXPECT_TRUE(seen(KeyRelease, shift_));
    EXPECT_TRUE(seen(ButtonRelease, 1));
  }

  void expect_end() {
    auto exited = program_->wait_for(20s);
    ASSERT_TRUE(exited && *exited) << "the program did not end";
    ended_ = true;
  }

  Display* display_ = XOpenDisplay(nullptr);
  x11_test::ServerRecorder recorder_;
  TempDir data_;
  TestRelay relay_;
  platform::linux_layer::LinuxProcesses processes_;
  std::unique_ptr<platform::ChildProcess> program_;
  bool ended_ = false;
  KeyCode shift_ = 0;
  size_t frames_before_ = 0;
};

TEST_F(HeldInputProgram, TheScreenSaverTheRelaysByeAndSigtermLeaveNothingDown) {
  start_program();
  join(1);
  hold();

  // The screen saver comes on: what the viewer holds is let go at once, and stays so after it.
  ASSERT_EQ(std::system("xset s activate"), 0);
  EXPECT_TRUE(eventually([&] { return state_sent("locked"); }, 10s)) << "no locked state";
  expect_released("while the screen saver shows");
  ASSERT_EQ(std::system("xset s reset"), 0);
  const size_t before_unlock = frames().size();
  ASSERT_TRUE(eventually([&] { return frames().size() > before_unlock; }, 10s)) << "no picture after it";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(nothing_held()) << "after the screen saver";

  // The viewer holds them again, and the relay ends the session.
  hold();
  relay_.send_bye();
  expect_released("after the relay's bye");

  // The next session starts with nothing down.
  const json offer = {{"hub", "hub-1"},
                      {"session_id", "s-2"},
                      {"ticket", "ticket-1"},
                      {"socket", "/mcp-api/machines/live/pc"},
                      {"protocol", "korvane-live"},
                      {"origin", "https://" + relay_.service_host()},
                      {"written_at", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()}};
  write_text(data_.path() / "korvane" / "live-session.tmp", offer.dump());
  fs::rename(data_.path() / "korvane" / "live-session.tmp", data_.path() / "korvane" / "live-session.json");
  join(2);
  EXPECT_TRUE(nothing_held()) << "at the next session's start";

  hold();
  ::kill(static_cast<pid_t>(program_->pid()), SIGTERM);
  expect_end();
  expect_released("after SIGTERM");
}

// Each way the program can end, with the viewer holding Shift and the left button.
TEST_F(HeldInputProgram, EveryEndOfTheProgramLeavesNothingDown) {
  tray_test::TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  tray_test::BusPeer host;
  struct Case {
    const char* name;
    std::function<void(HeldInputProgram&)> end;
  };
  auto signal = [](int number) {
    return [number](HeldInputProgram& t) { ::kill(static_cast<pid_t>(t.program_->pid()), number); };
  };
  const Case cases[] = {
      {"SIGINT", signal(SIGINT)},
      {"SIGHUP", signal(SIGHUP)},
      {"Quit in the tray",
       [&](HeldInputProgram& t) {
         ASSERT_TRUE(tray_test::spin_until([&] { return !watcher.registrations.empty(); }, 30s));
         const std::string service = watcher.registrations.back().service;
         auto reply =
             host.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
         ASSERT_TRUE(reply.value) << reply.error;
         uint32_t revision = 0;
         GVariant* node = nullptr;
         g_variant_get(reply.value.get(), "(u@(ia{sv}av))", &revision, &node);
         auto held = platform::linux_layer::hold_variant(node);
         const tray_test::LayoutNode menu = tray_test::LayoutNode::parse(node);
         const tray_test::LayoutNode* quit = menu.find("Quit");
         ASSERT_NE(quit, nullptr);
         auto clicked =
             host.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_int32(0), 0u), "()");
         ASSERT_TRUE(clicked.value) << clicked.error;
         (void)t;
       }},
      // The end of the X session as the program sees it: its toolkit's connection goes away.
      {"its X connection killed",
       [](HeldInputProgram&) {
         const unsigned long bar = visible_window(bar_title);
         ASSERT_NE(bar, 0u);
         ASSERT_EQ(std::system(("xkill -id " + std::to_string(bar) + " >/dev/null").c_str()), 0);
       }},
  };
  size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watcher.registrations.clear();
    TempDir data;
    const json scenario = {
        {"service_host", relay_.service_host()},
        {"start", {{{"after_ms", 1000}, {"offer", {{"session_id", "s-1"}}}}}},
    };
    program_ = start_program_in(data.path(), scenario.dump());
    ended_ = false;
    ASSERT_TRUE(program_);
    tray_test::spin_until([&] { return !watcher.registrations.empty(); }, 30s);
    join(++sessions);
    ASSERT_TRUE(eventually([] { return visible_window(bar_title) != 0; }, 10s)) << "no bar";
    hold();
    c.end(*this);
    expect_end();
    expect_released("after the program ended");
  }
}

}  // namespace
}  // namespace korvane::testing

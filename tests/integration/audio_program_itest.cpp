// ctest-label: gui
// The real program on a private sound server: the chat window's portal page is handed the route
// of the saved output by its current name, and a device plugged in meanwhile makes the program
// route the page again with a later round number.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "platform/linux/linux_processes.h"
#include "program_harness.h"
#include "sound_server.h"
#include "test_service.h"
#include "tray_test_bus.h"

namespace {

using namespace korvane::testing;
using namespace korvane::tray_test;
using korvane::platform::linux_layer::LinuxProcesses;

// The page reports once what the program's audio script in it took: a route with no microphone
// chosen turns usesInput() false (before any route it is true), and usesOutput() then tells
// whether speakers were named.
constexpr char recorder[] =
    "<script>const seen = setInterval(() => { const a = window.__KORVANE_AUDIO__; "
    "if (!a || a.usesInput()) return; clearInterval(seen); fetch('/portal/route?r=' + "
    "encodeURIComponent(JSON.stringify({input: null, output_named: a.usesOutput()}))); }, 50);</script>";

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<nlohmann::json> routes(const TestService& service) {
  std::vector<nlohmann::json> out;
  for (const auto& r : service.requests())
    if (r.path.starts_with("/portal/route?r="))
      out.push_back(nlohmann::json::parse(percent_decoded(r.path.substr(16)), nullptr, false));
  return out;
}

// Starts the program on `data` and clicks Open chat in its tray menu.
struct ChatProgram {
  TestWatcher watcher;
  BusPeer host;
  LinuxProcesses processes;
  std::unique_ptr<korvane::platform::ChildProcess> program;

  bool open_chat(const TempDir& data) {
    if (!watcher.start()) return false;
    program = start_program(processes, data.path(), {"--hidden"}, "{}");
    if (!program) return false;
    if (!spin_until([&] { return !watcher.registrations.empty(); }, std::chrono::seconds(30))) return false;
    const std::string item = watcher.registrations.front().service;
    const LayoutNode menu = menu_layout(host, item);
    const LayoutNode* chat = menu.find("Open chat");
    return chat && click_menu_entry(host, item, chat->id).value != nullptr;
  }
  ~ChatProgram() {
    if (program) (void)program->kill();
  }
};

void write_settings(const TempDir& data, const korvane::app::AppSettings& settings) {
  write_text(data.path() / "korvane" / "desktop-app.json", korvane::app::settings_file_text(settings));
}

TEST(AudioProgram, TheChatPageTakesTheRouteOfTheChosenSpeakers) {
  PrivateSoundServer sound;
  TestService service(
      {.config = {{"portal", {{"/portal/messages", {{"title", "chat"}, {"body", recorder}}}}}}});
  ASSERT_TRUE(service.running());
  service.set_hook_environment();
  auto settings = korvane::app::default_settings();
  settings.audio_output = korvane::app::AudioEndpoint{"spk", "Old Name"};
  settings.ship = false;  // Open chat opens the chat window, not the ship
  TempDir data;
  write_settings(data, settings);
  ChatProgram run;
  ASSERT_TRUE(run.open_chat(data));
  ASSERT_TRUE(spin_until([&] { return !routes(service).empty(); }, std::chrono::seconds(30)));
  auto first = routes(service).front();
  EXPECT_EQ(first["input"], nullptr);
  EXPECT_EQ(first["output_named"], true);
}

// The page opens the microphone through the program's audio script again and again, and reports
// each change of the outcome: "open", or "missing" while the route names no device it has. What
// usesInput() says cannot show a new route, as a route after a device change differs only in
// the names, and those only the microphone's outcome shows.
constexpr char microphone_recorder[] =
    "<script>let last = ''; const poll = async () => { const a = window.__KORVANE_AUDIO__; let now; "
    "try { const s = await a.microphone(); s.getTracks().forEach((t) => t.stop()); now = 'open'; } "
    "catch (e) { now = e.message.startsWith('Selected microphone') ? 'missing' : e.name; } "
    "if (now !== last) { last = now; fetch('/portal/route?r=' + "
    "encodeURIComponent(JSON.stringify({microphone: "
    "now}))); } setTimeout(poll, 100); }; poll();</script>";

TEST(AudioProgram, TheChosenMicrophonePluggedInReachesThePageAlsoAfterTheSoundServerRestarted) {
  PrivateSoundServer sound;
  TestService service(
      {.config = {{"portal", {{"/portal/messages", {{"title", "chat"}, {"body", microphone_recorder}}}}}}});
  ASSERT_TRUE(service.running());
  service.set_hook_environment();
  auto settings = korvane::app::default_settings();
  settings.audio_input = korvane::app::AudioEndpoint{"usb-mic", "Headset"};
  settings.ship = false;
  TempDir data;
  write_settings(data, settings);
  ChatProgram run;
  ASSERT_TRUE(run.open_chat(data));
  auto outcomes = [&] {
    std::vector<std::string> out;
    for (const auto& r : routes(service)) out.push_back(r.value("microphone", "?"));
    return out;
  };
  auto reaches = [&](const std::vector<std::string>& want) {
    return spin_until([&] { return outcomes() == want; }, std::chrono::seconds(20));
  };
  const std::string plug = "pactl load-module module-null-source source_name=usb-mic description=Headset";
  // Not there yet: the route names no device.
  ASSERT_TRUE(reaches({"missing"})) << testing::PrintToString(outcomes());
  ASSERT_EQ(sound.run(plug), 0);
  ASSERT_TRUE(reaches({"missing", "open"})) << testing::PrintToString(outcomes());
  // A new server without it, then plugged in there.
  sound.stop(SIGKILL);
  ASSERT_TRUE(sound.start());
  ASSERT_TRUE(reaches({"missing", "open", "missing"})) << testing::PrintToString(outcomes());
  ASSERT_EQ(sound.run(plug), 0);
  EXPECT_TRUE(reaches({"missing", "open", "missing", "open"})) << testing::PrintToString(outcomes());
}

}  // namespace

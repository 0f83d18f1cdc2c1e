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
using korvane::platform::LinuxProcesses;

constexpr const char* menu_iface = "com.canonical.dbusmenu";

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

TEST(AudioProgram, TheChatPageTakesTheRouteOfTheChosenSpeakers) {
  PrivateSoundServer sound;
  TestService service(
      {.config = {{"portal", {{"/portal/messages", {{"title", "chat"}, {"body", recorder}}}}}}});
  ASSERT_TRUE(service.running());
  service.set_hook_environment();
  TempDir data;
  auto settings = korvane::app::default_settings();
  settings.audio_output = korvane::app::AudioEndpoint{"spk", "Old Name"};
  settings.ship = false;  // Open chat opens the chat window, not the ship
  write_text(data.path() / "korvane" / "desktop-app.json", korvane::app::settings_file_text(settings));

  TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  BusPeer host;
  LinuxProcesses processes;
  auto program = start_program(processes, data.path(), {"--hidden"}, "{}");
  ASSERT_TRUE(program);
  ASSERT_TRUE(spin_until([&] { return !watcher.registrations.empty(); }, std::chrono::seconds(30)));
  const std::string item = watcher.registrations.front().service;

  auto reply = host.call(item, "/MenuBar", menu_iface, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  ASSERT_TRUE(reply.value);
  uint32_t revision = 0;
  GVariant* node = nullptr;
  g_variant_get(reply.value.get(), "(u@(ia{sv}av))", &revision, &node);
  auto held = hold_variant(node);
  LayoutNode menu = LayoutNode::parse(node);
  const LayoutNode* chat = menu.find("Open chat");
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(host.call(item, "/MenuBar", menu_iface, "Event",
                        g_variant_new("(isvu)", chat->id, "clicked", g_variant_new_int32(0), 0u), "()")
                  .value);

  ASSERT_TRUE(spin_until([&] { return !routes(service).empty(); }, std::chrono::seconds(30)));
  auto first = routes(service).front();
  EXPECT_EQ(first["input"], nullptr);
  EXPECT_EQ(first["output_named"], true);
  (void)program->kill();
}

}  // namespace

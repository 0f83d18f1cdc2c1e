// ctest-label: gui
// Notifications from the real program's ship page. Over a notification service that owns the
// name and never answers, a page that floods its title with requests: one call at a time
// reaches the service, the blocking pool does not fill, a viewer the page opens meanwhile opens
// promptly, and SIGTERM ends the program promptly. With the test desktop's notification server
// (dunst), a request's notification clicked brings the ship forward and names it to the page.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "notification_service.h"
#include "program_harness.h"
#include "program_windows.h"
#include "test_service.h"

namespace korvane::testing {
namespace {

using toast_test::EmptyBus;
using toast_test::NotificationService;

// Reports what it hears to /portal/seen.
constexpr char ship_reporter[] = R"JS(
const seen = (what) => fetch('/portal/seen?' + new URLSearchParams({what}));
window.addEventListener('studio-activate', (e) => seen('activate ' + e.detail));
)JS";

// Shows the ship, then from 300 ms on sets ten requests every 10 ms, each with its own id; a
// click opens a media viewer.
constexpr char flood[] = R"JS(
document.title = 'Korvane ship|closed';
let n = 0;
setTimeout(() => setInterval(() => {
  for (let i = 0; i < 10; ++i, ++n)
    document.title = 'Korvane toast|0f8e2a34-5b6c-4d7e-8f90-' + String(n).padStart(12, '0') + '|message ' + n;
  if (n === 1000) seen('set 1000');
}, 10), 300);
document.addEventListener('click', () => { location.href = '/portal/media/view#m1'; });
)JS";

// One request, while the ship stays hidden.
constexpr char one_request[] = R"JS(
setTimeout(() => { document.title = 'Korvane toast|{0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6}|Ana wrote'; }, 500);
)JS";

std::string page(const std::string& script) {
  return std::string("<script>") + ship_reporter + script + "</script>";
}

// The program's threads with this name now.
size_t threads_named(uint32_t pid, const std::string& name) {
  size_t n = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

struct ToastsProgram : ::testing::Test {
  TempDir data;
  platform::linux_layer::LinuxProcesses processes;
  std::unique_ptr<platform::ChildProcess> program;

  void TearDown() override {
    if (program) {
      (void)::kill(static_cast<pid_t>(program->pid()), SIGTERM);
      (void)program->wait_for(20s);
    }
  }
  void start(TestService& service, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto settings = app::default_settings();
    settings.notification_mode = app::NotificationMode::windows;
    write_text(data.path() / "korvane" / "desktop-app.json", app::settings_file_text(settings));
    extra.emplace_back("KORVANE_TEST_CONNECT_TO", service.connect_to());
    extra.emplace_back("KORVANE_TEST_CA_FILE", service.ca_file().string());
    program = start_program(processes, data.path(), {"--hidden"}, {}, std::move(extra));
    ASSERT_TRUE(program);
  }
  // Seconds from SIGTERM to the program's end; a failure when it did not end within 30 s.
  double end_and_time() {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(program->pid()), SIGTERM);
    auto exited = program->wait_for(30s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(exited && *exited) << "the program did not end";
    if (exited && *exited) {
      EXPECT_EQ(**exited, 0);
      program.reset();
    }
    return took;
  }
};

TEST_F(ToastsProgram, AFloodOverAServiceThatNeverAnswersHoldsNothingUp) {
  EmptyBus bus;
  NotificationService silent(bus.address(), NotificationService::Mode::silent);
  ASSERT_TRUE(silent.ready());
  TestService service(
      {.config = {{"portal", {{"/portal/ship", {{"title", "ship"}, {"body", page(flood)}}}}}}});
  ASSERT_TRUE(service.running());
  ASSERT_NO_FATAL_FAILURE(start(service, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
  const auto pid = program->pid();

  ASSERT_TRUE(eventually([&] { return visible_window("Korvane ship") != 0; }, 60s)) << "no ship";
  // The first request reaches the service; the program allows it 5 s.
  ASSERT_TRUE(eventually([&] { return service.has_request("/portal/seen?what=set+1000"); }, 20s))
      << "the page did not flood";
  ASSERT_TRUE(eventually([&] { return silent.all_calls() > 0; }, 10s)) << "no request reached the service";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(silent.all_calls(), 1) << "more than one call at a time";
  EXPECT_LE(threads_named(pid, "blocking"), 8u);

  // Other work of the blocking pool: the viewer a click opens.
  const unsigned long ship = visible_window("Korvane ship");
  const auto clicked = std::chrono::steady_clock::now();
  (void)command_output("xdotool mousemove --window " + std::to_string(ship) + " 42 42 click 1");
  ASSERT_TRUE(eventually([&] { return visible_window("Korvane Media") != 0; }, 30s)) << "no media viewer";
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 5s) << "the viewer waited behind the notifications";
  EXPECT_LE(threads_named(pid, "blocking"), 8u);

  // An idle program ends in about a second.
  EXPECT_LT(end_and_time(), 8.0);
}

TEST_F(ToastsProgram, AClickOnTheNotificationBringsTheShipForwardAndNamesItToThePage) {
  ASSERT_TRUE(eventually([] {
    return command_output("dunstctl count displayed 2>/dev/null").find_first_of("0123456789") !=
           std::string::npos;
  })) << "dunst does not answer on the test bus";
  TestService service(
      {.config = {{"portal", {{"/portal/ship", {{"title", "ship"}, {"body", page(one_request)}}}}}}});
  ASSERT_TRUE(service.running());
  ASSERT_NO_FATAL_FAILURE(start(service));
  ASSERT_TRUE(
      eventually([] { return std::atoi(command_output("dunstctl count displayed").c_str()) == 1; }, 60s))
      << "no notification";
  EXPECT_EQ(visible_window("Korvane ship"), 0u);

  (void)command_output("dunstctl action 0");
  const std::string activated = "/portal/seen?what=activate+0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
  EXPECT_TRUE(eventually([&] { return service.has_request(activated); }, 10s)) << "the page heard no click";
  EXPECT_TRUE(eventually([] { return visible_window("Korvane ship") != 0; }, 10s))
      << "the ship stayed hidden";
  EXPECT_EQ(service.request_count(activated), 1u);
}

}  // namespace
}  // namespace korvane::testing

// ctest-label: gui
// Desktop notifications through the real notification server of the test desktop (dunst): the
// Notify call's lines, application and desktop entry as the bus carries them, a click through
// dunstctl reaching the callback once and off the caller's thread; and a bus with no service,
// or one that never answers, failing within the time allowed.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/task_runtime.h"
#include "client/client_record.h"
#include "context/app_context.h"
#include "desktop/toasts.h"
#include "platform/fake/fake_processes.h"
#include "platform/linux/linux_toasts.h"
#include "unit/fake_facilities.h"
#include "unit/service_doubles.h"
#include "util/clock.h"

namespace korvane {
namespace {

using platform::ToastElement;
using platform::ToastSpec;
using platform::linux_layer::LinuxToasts;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The document the desktop builds: the text, then "Open in Korvane".
ToastElement document(const std::string& text) {
  return desktop::toast_document(text, true);
}

GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) {
    ADD_FAILURE() << address << ": " << error->message;
    g_error_free(error);
  }
  return c;
}

// The Notify calls on the session bus, as an eavesdropper sees them.
class NotifyMonitor {
 public:
  struct Call {
    std::string app_name, summary, body, desktop_entry;
    std::vector<std::string> actions;
  };

  NotifyMonitor() {
    connection_ = connect(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
    filter_ = g_dbus_connection_add_filter(connection_, &NotifyMonitor::filter, this, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)",
                      "eavesdrop='true',type='method_call',interface='org.freedesktop.Notifications',"
                      "member='Notify'"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << "AddMatch: " << error->message;
      g_error_free(error);
    }
    if (reply) g_variant_unref(reply);
  }
  ~NotifyMonitor() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_object_unref(connection_);
  }

  std::vector<Call> calls() {
    std::lock_guard held(mutex_);
    return calls_;
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<NotifyMonitor*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    if (incoming && body && g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
      Call call;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(body, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &text, &actions, &hints,
                    &timeout);
      call.app_name = app;
      call.summary = summary;
      call.body = text;
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) call.actions.push_back(action);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
      g_variant_unref(hints);
      std::lock_guard held(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    // Overheard calls are for someone else: never answered here. The bus's own answers pass.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

struct DunstToasts : ::testing::Test {
  void SetUp() override {
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    ASSERT_TRUE(eventually([] {
      return run("dunstctl count displayed 2>/dev/null").find_first_of("0123456789") != std::string::npos;
    })) << "dunst does not answer on the test bus";
    run("dunstctl close-all");
  }
  int displayed() { return std::atoi(run("dunstctl count displayed").c_str()); }
};

TEST_F(DunstToasts, ShowsTheTwoLinesWithTheDesktopEntryAndOneClickReachesTheCallbackOnce) {
  NotifyMonitor monitor;
  LinuxToasts toasts{LinuxToasts::Options{.app_name = "Korvane"}};
  EXPECT_TRUE(toasts.generic_layout());

  std::atomic<int> clicks{0};
  std::atomic<bool> on_caller_thread{false};
  const auto caller = std::this_thread::get_id();
  auto shown = toasts.show(ToastSpec{"com.korvane.desktop", document("Ana: <b>hi</b> & bye"), [&] {
                                       if (std::this_thread::get_id() == caller) on_caller_thread = true;
                                       ++clicks;
                                     }});
  ASSERT_TRUE(shown) << shown.error().message;

  ASSERT_TRUE(eventually([&] { return monitor.calls().size() == 1; }));
  const auto call = monitor.calls()[0];
  EXPECT_EQ(call.app_name, "Korvane");
  EXPECT_EQ(call.summary, "Ana: <b>hi</b> & bye");
  EXPECT_EQ(call.body, "Open in Korvane");
  EXPECT_EQ(call.desktop_entry, "com.korvane.desktop");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open in Korvane"}));
  ASSERT_TRUE(eventually([&] { return displayed() == 1; }));

  run("dunstctl action 0");
  ASSERT_TRUE(eventually([&] { return clicks.load() == 1; }));
  EXPECT_FALSE(on_caller_thread);
  // Clicked notifications go; another click finds nothing to call again.
  run("dunstctl action 0");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clicks.load(), 1);
}

TEST_F(DunstToasts, ClosingANotificationOrClickingAnotherCallsNothingForIt) {
  LinuxToasts toasts{LinuxToasts::Options{.app_name = "Korvane"}};
  std::atomic<int> first{0}, second{0};
  ASSERT_TRUE(toasts.show(ToastSpec{"com.korvane.desktop", document("first"), [&] { ++first; }}));
  ASSERT_TRUE(eventually([&] { return displayed() == 1; }));
  run("dunstctl close");
  ASSERT_TRUE(eventually([&] { return displayed() == 0; }));
  ASSERT_TRUE(toasts.show(ToastSpec{"com.korvane.desktop", document("second"), [&] { ++second; }}));
  ASSERT_TRUE(eventually([&] { return displayed() == 1; }));
  run("dunstctl action 0");
  ASSERT_TRUE(eventually([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
}

// The program's toast rules with the real notifications and a shell in memory whose ship window
// shows the ship page.
struct DesktopWithDunst : DunstToasts {
  test::FakeFacilities fakes;
  platform::fake::FakeProcesses processes;
  LinuxToasts toasts{LinuxToasts::Options{.app_name = "Korvane"}};
  platform::Platform platform{fakes.shell, fakes.environment, fakes.tray, toasts,      fakes.screen,
                              fakes.input, fakes.audio,       processes,  fakes.drives};
  util::ManualClock clock;
  context::AppContext context = *context::build_app_context();
  app::TaskRuntime tasks{2, 4};
  app::Shared shared{app::default_settings(), std::make_shared<client::UpdateRequestCell>()};
  test::ServiceDoubles doubles;
  app::App app{platform, context, shared, clock, tasks, doubles.services(false)};
  std::shared_ptr<desktop::ToastTarget> ship = std::make_shared<desktop::LabelledToastTarget>("ship");
  const std::string ship_url = "https://" + context.service_host + "/portal/ship";

  void SetUp() override {
    DunstToasts::SetUp();
    ASSERT_TRUE(fakes.shell.build(context::shell_config(context)));
    platform::WindowSpec spec;
    spec.label = "ship";
    spec.content = platform::RemoteUrl{ship_url};
    ASSERT_TRUE(fakes.shell.create_window(std::move(spec)));
  }
  void TearDown() override {
    tasks.join();
    run("dunstctl close-all");
  }
  void request(app::NotificationMode mode, const std::string& title) {
    shared.lock()->settings.notification_mode = mode;
    desktop::request_toast(app, ship, ship_url, title);
  }
  std::vector<std::string> evaluated() { return fakes.shell.window("ship")->evaluated; }
};

TEST_F(DesktopWithDunst, TheWindowsModeShowsTheRequestAndItsClickReachesTheShipPageOnce) {
  NotifyMonitor monitor;
  request(app::NotificationMode::windows, "Korvane toast|{0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6}|Ana\twrote");
  ASSERT_TRUE(eventually([&] { return monitor.calls().size() == 1 && displayed() == 1; }));
  EXPECT_EQ(monitor.calls()[0].summary, "Anawrote");
  EXPECT_EQ(monitor.calls()[0].body, "Open in Korvane");
  EXPECT_EQ(monitor.calls()[0].desktop_entry, "com.korvane.desktop");

  run("dunstctl action 0");
  const std::string script =
      "window.dispatchEvent(new "
      "CustomEvent('studio-activate',{detail:'0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6'}))";
  ASSERT_TRUE(eventually([&] { return !evaluated().empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(evaluated(), std::vector<std::string>{script});
  EXPECT_TRUE(fakes.shell.window("ship")->visible);
  EXPECT_TRUE(fakes.shell.window("ship")->focused);
}

TEST_F(DesktopWithDunst, TheBriefModeShowsNothing) {
  NotifyMonitor monitor;
  request(app::NotificationMode::brief, "Korvane toast|0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6|quiet");
  tasks.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(monitor.calls().empty());
  EXPECT_EQ(displayed(), 0);
}

// A bus of our own without any service files, so nothing is started on demand.
class EmptyBus {
 public:
  EmptyBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "toasts-bus-XXXXXX").string();
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    EXPECT_FALSE(dir_.empty());
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                            const_cast<char*>("--nopidfile"), const_cast<char*>(config.c_str()), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
    address_ = "unix:path=" + (dir_ / "bus").string();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "bus"); }));
  }
  ~EmptyBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// Made and dropped at once, before its thread has started its loop: the drop still ends it.
TEST(ToastsLifetime, AnUnusedFacilityEndsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) LinuxToasts toasts{LinuxToasts::Options{.app_name = "Korvane"}};
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ToastsWithoutAService, NoServiceFailsAtOnce) {
  EmptyBus bus;
  LinuxToasts toasts{
      LinuxToasts::Options{.app_name = "Korvane", .bus_address = bus.address(), .timeout = 2000ms}};
  bool called = false;
  const auto start = std::chrono::steady_clock::now();
  auto shown = toasts.show(ToastSpec{"com.korvane.desktop", document("x"), [&] { called = true; }});
  EXPECT_FALSE(shown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(called);
}

TEST(ToastsWithoutAService, AServiceThatNeverAnswersFailsWhenTheTimeIsUp) {
  EmptyBus bus;
  // Owns the name and swallows every call to it: no answer, not even an error.
  GDBusConnection* silent = connect(bus.address());
  ASSERT_TRUE(silent);
  const guint filter = g_dbus_connection_add_filter(
      silent,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Notifications") == 0) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(owned) << (error ? error->message : "");
  g_variant_unref(owned);

  LinuxToasts toasts{
      LinuxToasts::Options{.app_name = "Korvane", .bus_address = bus.address(), .timeout = 400ms}};
  const auto start = std::chrono::steady_clock::now();
  auto shown = toasts.show(ToastSpec{"com.korvane.desktop", document("x"), [] {}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(shown);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);

  g_dbus_connection_remove_filter(silent, filter);
  g_object_unref(silent);
}

}  // namespace
}  // namespace korvane

// ctest-label: platform
// Desktop notifications through the real notification server of the test desktop (dunst): the
// Notify call's lines, application and desktop entry as the bus carries them, a click through
// dunstctl reaching the callback once and off the caller's thread. With a service of the test's
// own: the capabilities asked once per owner of the name, clicks after the owner changed, no
// service or one that never answers failing within the time allowed; and the program's rules
// over a service that never answers, which a flood of requests neither lets hold threads nor
// lets delay other work or the end.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/task_runtime.h"
#include "client/client_record.h"
#include "context/app_context.h"
#include "desktop/toasts.h"
#include "notification_service.h"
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
using toast_test::connect_bus;
using toast_test::EmptyBus;
using toast_test::eventually;
using toast_test::NotificationService;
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

// The document the desktop builds: the text, then "Open in Korvane".
ToastElement document(const std::string& text) {
  return desktop::toast_document(text, true);
}

// The outcome of one show, as the facility reports it, and the thread it reported on.
struct Outcome {
  std::promise<platform::Result<void>> promise;
  std::future<platform::Result<void>> future = promise.get_future();
  std::atomic<bool> on_caller_thread{false};
  std::thread::id caller = std::this_thread::get_id();
  platform::ToastDone done() {
    return [this](platform::Result<void> r) {
      if (std::this_thread::get_id() == caller) on_caller_thread = true;
      promise.set_value(std::move(r));
    };
  }
  // The outcome within `limit`, or a failure saying none came.
  platform::Result<void> get(std::chrono::milliseconds limit = 5s) {
    if (future.wait_for(limit) != std::future_status::ready) return platform::fail("no outcome in time");
    return future.get();
  }
};

struct NotifyCall {
  std::string app_name, summary, body, desktop_entry;
  std::vector<std::string> actions;
};

// Every Notify call on the session bus, as an eavesdropper sees them. Its filter runs on GDBus's
// worker thread; made before the program's first connection, whose making starts that thread,
// it is there before the thread, which ThreadSanitizer can see (it cannot see GLib's locks).
class NotifyEavesdropper {
 public:
  NotifyEavesdropper() {
    connection_ = connect_bus(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
    filter_ = g_dbus_connection_add_filter(connection_, &NotifyEavesdropper::filter, this, nullptr);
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
  ~NotifyEavesdropper() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_object_unref(connection_);
  }

  // The calls seen, from the `first` on.
  std::vector<NotifyCall> calls(size_t first = 0) {
    std::lock_guard held(mutex_);
    return {calls_.begin() + static_cast<std::ptrdiff_t>(std::min(first, calls_.size())), calls_.end()};
  }
  size_t count() {
    std::lock_guard held(mutex_);
    return calls_.size();
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<NotifyEavesdropper*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    if (incoming && body && g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
      NotifyCall call;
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
  std::vector<NotifyCall> calls_;
};

NotifyEavesdropper* eavesdropper = nullptr;

// Makes the eavesdropper before any test runs.
struct EavesdropperEnvironment : ::testing::Environment {
  void SetUp() override { eavesdropper = new NotifyEavesdropper; }
  void TearDown() override {
    delete eavesdropper;
    eavesdropper = nullptr;
  }
};
[[maybe_unused]] const auto* environment = ::testing::AddGlobalTestEnvironment(new EavesdropperEnvironment);

// The Notify calls on the session bus since the monitor was made.
class NotifyMonitor {
 public:
  std::vector<NotifyCall> calls() { return eavesdropper->calls(first_); }

 private:
  size_t first_ = eavesdropper->count();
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
  Outcome outcome;
  toasts.show(ToastSpec{"com.korvane.desktop", document("Ana: <b>hi</b> & bye"),
                        [&] {
                          if (std::this_thread::get_id() == caller) on_caller_thread = true;
                          ++clicks;
                        }},
              outcome.done());
  auto shown = outcome.get();
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_FALSE(outcome.on_caller_thread);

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
  Outcome one, two;
  toasts.show(ToastSpec{"com.korvane.desktop", document("first"), [&] { ++first; }}, one.done());
  ASSERT_TRUE(one.get());
  ASSERT_TRUE(eventually([&] { return displayed() == 1; }));
  run("dunstctl close");
  ASSERT_TRUE(eventually([&] { return displayed() == 0; }));
  toasts.show(ToastSpec{"com.korvane.desktop", document("second"), [&] { ++second; }}, two.done());
  ASSERT_TRUE(two.get());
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
  platform::Platform platform{fakes.shell, fakes.environment, fakes.tray, toasts,       fakes.screen,
                              fakes.input, fakes.audio,       processes,  fakes.drives, fakes.files};
  util::ManualClock clock;
  context::AppContext context = *context::build_app_context();
  app::TaskRuntime tasks{2, 4};
  app::Shared shared{app::default_settings(), std::make_shared<client::UpdateRequestCell>()};
  test::ServiceDoubles doubles;
  app::App app{platform, context, shared, clock, tasks, doubles.services(false)};
  desktop::ToastQueue queue;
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
    desktop::request_toast(app, queue, ship, ship_url, title);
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
  EXPECT_EQ(fakes.shell.window("ship")->evaluated_causes,
            std::vector<korvane::platform::ScriptCause>{korvane::platform::ScriptCause::user_input});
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
  Outcome outcome;
  toasts.show(ToastSpec{"com.korvane.desktop", document("x"), [&] { called = true; }}, outcome.done());
  EXPECT_FALSE(outcome.get(1500ms));
  EXPECT_FALSE(outcome.on_caller_thread);
  EXPECT_FALSE(called);
}

// The test's service, owning the name on a bus of its own.
struct OwnService : ::testing::Test {
  EmptyBus bus;
  std::unique_ptr<NotificationService> service;
  void own(NotificationService::Mode mode, std::vector<std::string> capabilities = {"actions"}) {
    service.reset();
    service = std::make_unique<NotificationService>(bus.address(), mode, std::move(capabilities));
    ASSERT_TRUE(service->ready());
  }
  LinuxToasts::Options options(std::chrono::milliseconds timeout = 5000ms) {
    return {.app_name = "Korvane", .bus_address = bus.address(), .timeout = timeout};
  }
};

TEST_F(OwnService, AServiceThatNeverAnswersFailsWhenTheTimeIsUpWithoutHoldingTheCaller) {
  ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::silent));
  LinuxToasts toasts{options(400ms)};
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  toasts.show(ToastSpec{"com.korvane.desktop", document("x"), [] {}}, outcome.done());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "show waited for the service";
  auto shown = outcome.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(shown);
  // The capabilities and then the notification, each given the time allowed.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(service->calls("GetCapabilities"), 1);
  EXPECT_EQ(service->calls("Notify"), 1);
}

// The capabilities are one question per owner of the name: asked with the first notification,
// not again for the next ones, asked anew when another service takes the name; the body is
// escaped only for a service that reads markup.
TEST_F(OwnService, TheCapabilitiesAreAskedOncePerOwnerOfTheName) {
  ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::answering, {"actions", "body-markup"}));
  LinuxToasts toasts{options()};
  const ToastElement markup_body{"toast", {}, "", {{"text", {}, "one", {}}, {"text", {}, "a & <b>", {}}}};
  const auto show = [&](int times) {
    for (int i = 0; i < times; ++i) {
      Outcome outcome;
      toasts.show(ToastSpec{"com.korvane.desktop", markup_body, nullptr}, outcome.done());
      ASSERT_TRUE(outcome.get());
    }
  };
  ASSERT_NO_FATAL_FAILURE(show(3));
  EXPECT_EQ(service->calls("GetCapabilities"), 1);
  EXPECT_EQ(service->calls("Notify"), 3);
  EXPECT_EQ(service->bodies().back(), "a &amp; &lt;b&gt;");

  // The first one after the change may go before the change is heard; the next asks.
  ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::answering, {"actions"}));
  ASSERT_NO_FATAL_FAILURE(show(2));
  EXPECT_EQ(service->calls("GetCapabilities"), 1);
  EXPECT_EQ(service->calls("Notify"), 2);
  EXPECT_EQ(service->bodies().back(), "a & <b>");
}

// A new owner numbers its notifications afresh: a click on its notification 1 is not a click on
// the earlier owner's notification 1.
TEST_F(OwnService, AfterTheOwnerChangedAClickReachesOnlyTheNewOwnersNotification) {
  ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::answering));
  LinuxToasts toasts{options()};
  std::atomic<int> old_clicks{0}, new_clicks{0};
  Outcome first;
  toasts.show(ToastSpec{"com.korvane.desktop", document("old"), [&] { ++old_clicks; }}, first.done());
  ASSERT_TRUE(first.get());
  ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::answering));
  Outcome second;
  toasts.show(ToastSpec{"com.korvane.desktop", document("new"), [&] { ++new_clicks; }}, second.done());
  ASSERT_TRUE(second.get());
  ASSERT_EQ(service->summaries(), std::vector<std::string>{"new"});
  service->click(1);
  ASSERT_TRUE(eventually([&] { return new_clicks.load() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(old_clicks.load(), 0);
  EXPECT_EQ(new_clicks.load(), 1);
}

// Dropped while a call is out: the drop does not wait for the service, and the call's outcome
// reaches nobody.
TEST_F(OwnService, DroppingTheFacilityCancelsTheCallsOut) {
  ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::silent));
  std::atomic<int> outcomes{0};
  auto toasts = std::make_unique<LinuxToasts>(options(10s));
  for (int i = 0; i < 3; ++i)
    toasts->show(ToastSpec{"com.korvane.desktop", document("x"), [] {}},
                 [&](platform::Result<void>) { ++outcomes; });
  ASSERT_TRUE(eventually([&] { return service->all_calls() >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  toasts.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(outcomes.load(), 0);
}

// The program's rules and the real notifications over a service that owns the name and never
// answers, with the program's own pools.
struct DesktopWithSilentService : OwnService {
  // What the service may take per call: holding a thread per call, other work would wait at
  // least this long.
  static constexpr auto call_time = 2000ms;
  test::FakeFacilities fakes;
  platform::fake::FakeProcesses processes;
  std::unique_ptr<LinuxToasts> toasts;
  std::unique_ptr<platform::Platform> platform;
  util::ManualClock clock;
  context::AppContext context = *context::build_app_context();
  app::TaskRuntime tasks;  // the program's sizes
  app::Shared shared{app::default_settings(), std::make_shared<client::UpdateRequestCell>()};
  test::ServiceDoubles doubles;
  std::unique_ptr<app::App> app;
  desktop::ToastQueue queue;
  std::shared_ptr<desktop::ToastTarget> ship = std::make_shared<desktop::LabelledToastTarget>("ship");
  const std::string ship_url = "https://" + context.service_host + "/portal/ship";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(own(NotificationService::Mode::silent));
    toasts = std::make_unique<LinuxToasts>(options(call_time));
    platform = std::make_unique<platform::Platform>(
        platform::Platform{fakes.shell, fakes.environment, fakes.tray, *toasts, fakes.screen, fakes.input,
                           fakes.audio, processes, fakes.drives, fakes.files});
    app = std::make_unique<app::App>(*platform, context, shared, clock, tasks, doubles.services(false));
    shared.lock()->settings.notification_mode = app::NotificationMode::windows;
  }
  void TearDown() override {
    tasks.join();
    app.reset();
    toasts.reset();
  }
};

TEST_F(DesktopWithSilentService, AFloodHoldsNoThreadDelaysNothingAndIsDroppedAtTheEnd) {
  const std::size_t threads_before = tasks.blocking_threads();
  for (int i = 0; i < 1000; ++i)
    desktop::request_toast(*app, queue, ship, ship_url,
                           "Korvane toast|0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6|message " + std::to_string(i));
  // Other blocking work runs at once.
  const auto asked = std::chrono::steady_clock::now();
  auto other = tasks.spawn_blocking([] { return std::chrono::steady_clock::now(); });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_LT(other.get() - asked, call_time / 2);
  // One call at a time reaches the service, and nothing waits for it on the pool.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(service->all_calls(), 1);
  EXPECT_LE(tasks.blocking_threads(), threads_before + 2);
  // After the first timeout, the next notification goes without asking the capabilities again.
  ASSERT_TRUE(eventually([&] { return service->calls("Notify") >= 1; }, 2 * call_time));
  EXPECT_EQ(service->calls("GetCapabilities"), 1);

  // The end drops what waits: the pools finish at once and the service hears nothing more.
  app::begin_quitting(*app, *shared.lock());
  const int calls_at_end = service->all_calls();
  const auto ending = std::chrono::steady_clock::now();
  tasks.join();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, call_time / 2);
  std::this_thread::sleep_for(call_time + 500ms);
  EXPECT_LE(service->all_calls(), calls_at_end + 1) << "notifications went on after the end";
}

}  // namespace
}  // namespace korvane

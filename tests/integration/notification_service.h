/*
 * Starts a throwaway dbus-daemon and answers, or deliberately ignores, desktop notification calls
 * on it, while recording them for a test to read. An EmptyBus comes first, and its address() is
 * what a NotificationService connects to. The service's own thread runs a GLib main loop, where
 * on_call counts each call and stores the Notify texts. The test's thread reads those records
 * through getters that take the same mutex, usually by polling with eventually.
 */
#pragma once
// Notification peers for the toast tests: a private session bus with no service files (nothing
// is started on demand), and an org.freedesktop.Notifications service of the test's own on a
// thread of its own, which either answers every call or owns the name and never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::toast_test {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and a change during the last sleep still counts.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns a connection the caller must unref, or null after recording a test failure. The message
// bus flag makes GLib introduce itself to the daemon, without which the bus would not accept its
// calls.
inline GDBusConnection* connect_bus(const std::string& address) {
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

// A bus of our own without any service files, so nothing is started on demand, with the
// session bus's limits.
class EmptyBus {
 public:
  EmptyBus() {
    // mkdtemp overwrites the X's in this string, so it has to be a writable local and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "toasts-bus-XXXXXX").string();
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    EXPECT_FALSE(dir_.empty());
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // completely written before the daemon starts to read it.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy>"
           // A session bus's allowance: far more waiting calls than the built-in 128.
           "<limit name=\"max_replies_per_connection\">50000</limit></busconfig>\n";
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the spawned process stays the daemon itself, so pid_ is the process the
    // destructor has to stop.
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                            const_cast<char*>("--nopidfile"), const_cast<char*>(config.c_str()), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The spawn returns before the daemon has set itself up, so wait for the socket's path before
    // a test tries to connect.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "bus"); }));
  }
  ~EmptyBus() {
    // pid_ starts at 0, and kill with 0 would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaping the daemon leaves no zombie and makes sure it has gone before its folder is
      // removed.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  EmptyBus(const EmptyBus&) = delete;
  EmptyBus& operator=(const EmptyBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// GDBus checks incoming arguments against these signatures before it calls on_call, which is why
// on_call can read Notify's children by index without checking their types.
inline constexpr char notifications_xml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// org.freedesktop.Notifications on `bus_address`. Answering, it lists `capabilities` and numbers
// its notifications from 1; silent, it owns the name and keeps every call unanswered. The name
// is released when the object goes, so another one made after it is a new owner.
class NotificationService {
 public:
  enum class Mode { answering, silent };

  // Blocks until set_up has finished on the new thread, so the name is already owned when the
  // constructor returns with ready() true. The thread starts in the body, after every member has
  // been initialised.
  NotificationService(std::string bus_address, Mode mode, std::vector<std::string> capabilities = {"actions"})
      : mode_(mode), capabilities_(std::move(capabilities)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address = std::move(bus_address), &ready] {
      // GDBus delivers calls to the context that was the thread's default at registration, so this
      // must precede set_up. Otherwise they would go to the global context, which this thread does
      // not run.
      g_main_context_push_thread_default(context_);
      ready.set_value(set_up(address));
      // Runs even when set_up failed, so the destructor has a loop to quit in both cases. Calls
      // that arrive before this point wait in the context.
      g_main_loop_run(loop_);
      if (connection_) {
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        for (GDBusMethodInvocation* i : unanswered_) g_object_unref(i);
        // Closing the connection makes the bus release the name.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    ready_ = started.get();
  }
  ~NotificationService() {
    // The quit goes through the loop's own context because a direct g_main_loop_quit just before
    // g_main_loop_run would be lost. As a source it waits until the loop runs.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // The thread uses loop_ and context_ to its end, so both are released only after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  bool ready() const { return ready_; }
  // The calls of `method` received so far, answered or not.
  int calls(const std::string& method) const {
    std::lock_guard held(mutex_);
    auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second;
  }
  int all_calls() const {
    std::lock_guard held(mutex_);
    int n = 0;
    for (const auto& [method, count] : calls_) n += count;
    return n;
  }
  // The summaries of the Notify calls, in order; the n-th got the id n + 1.
  std::vector<std::string> summaries() const {
    std::lock_guard held(mutex_);
    return summaries_;
  }
  // Entry n belongs to the same Notify call as entry n of summaries(). Both stay empty in silent
  // mode, though calls() still counts.
  std::vector<std::string> bodies() const {
    std::lock_guard held(mutex_);
    return bodies_;
  }
  // The user clicks notification `id` (its default action).
  void click(uint32_t id) {
    // No destination means a broadcast to every subscriber, and the id is not checked against
    // those given out. The flush waits until the signal has been written out.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the object there. After a failure connection_ may be set, and the thread's teardown
  // releases it.
  bool set_up(const std::string& address) {
    connection_ = connect_bus(address);
    if (!connection_) return false;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications_xml, &error);
    if (!node) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    static const GDBusInterfaceVTable vtable{&NotificationService::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    // Any answer but 1 records a failure and leaves ready() false.
    EXPECT_EQ(answer, 1u) << "the name has another owner";
    return answer == 1;
  }

  // Runs on the service thread. The call is counted before the mode is looked at, and the lock is
  // dropped before any reply is sent.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    const std::string name = method;
    {
      std::lock_guard held(self->mutex_);
      ++self->calls_[name];
    }
    if (self->mode_ == Mode::silent) {
      // Kept, never answered: not even an error goes back.
      self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    if (name == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&list, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      // "&s" borrows the text from `parameters`, so nothing is freed here and the vectors below
      // store copies.
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard held(self->mutex_);
        self->summaries_.emplace_back(summary);
        self->bodies_.emplace_back(body);
        // The size after appending is the id: the first Notify gets 1, the third 3. The id to
        // replace, child 1, is not read, so a replacement gets a new number too.
        id = static_cast<guint32>(self->summaries_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
    } else {
      // CloseNotification ends here with an empty reply. It emits no NotificationClosed and
      // removes nothing from the records.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  Mode mode_;
  std::vector<std::string> capabilities_;
  GMainContext* context_ = g_main_context_new();
  // Built from context_, so it must stay declared after it.
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
  bool ready_ = false;
  // The service thread's own.
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  // Needs no lock, as only the service thread touches it, in on_call and after the loop ends.
  std::vector<GDBusMethodInvocation*> unanswered_;
  // Guards the three records below, and is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, int> calls_;
  std::vector<std::string> summaries_;
  std::vector<std::string> bodies_;
};

}  // namespace korvane::toast_test

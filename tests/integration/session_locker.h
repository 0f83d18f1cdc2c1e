#pragma once
// A screen locker on the session bus for the input state's tests: org.freedesktop.ScreenSaver at
// /org/freedesktop/ScreenSaver, answering GetActive as told (at once, after a delay, with an error
// or never) and announcing changes with ActiveChanged. Runs its own GLib loop on a thread; the
// name is released when the object goes, so that the next locker can take it at once.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace x11_test {

class SessionLocker {
 public:
  enum class Answer { inactive, active, error, never };

  explicit SessionLocker(Answer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : answer_(answer),
        delay_(delay),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_.has_value(); });
  }
  ~SessionLocker() {
    // Queued on the loop's context, so that it also ends a loop that has not started yet.
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  SessionLocker(const SessionLocker&) = delete;
  SessionLocker& operator=(const SessionLocker&) = delete;

  bool ready() const { return ready_.value_or(false); }
  // How many GetActive calls came.
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // The screen locks or unlocks: later answers say so, and ActiveChanged tells it now.
  void set_active(bool active) {
    invoke([this, active] {
      answer_ = active ? Answer::active : Answer::inactive;
      g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "ActiveChanged",
                                    g_variant_new("(b)", active), nullptr);
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    });
  }

 private:
  // Runs `job` on the locker's thread. The jobs wait in a queue of our own, so that what they
  // carry is handed over under a lock that thread sanitizers see.
  void invoke(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    g_main_context_invoke(
        context_,
        [](gpointer self_pointer) {
          auto* self = static_cast<SessionLocker*>(self_pointer);
          for (;;) {
            std::function<void()> next;
            {
              std::lock_guard lock(self->mutex_);
              if (self->jobs_.empty()) break;
              next = std::move(self->jobs_.front());
              self->jobs_.erase(self->jobs_.begin());
            }
            next();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = !address ? nullptr
                    : g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &error);
    bool ok = bus_ != nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.ScreenSaver'><method name='GetActive'>"
        "<arg type='b' direction='out'/></method><signal name='ActiveChanged'><arg type='b'/></signal>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&SessionLocker::on_call, nullptr, nullptr, {}};
    if (ok)
      ok = g_dbus_connection_register_object(bus_, "/org/freedesktop/ScreenSaver", node->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      guint32 code = 0;
      if (reply) g_variant_get(reply, "(u)", &code), g_variant_unref(reply);
      ok = code == 1;  // primary owner
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = ok;
    }
    ready_cv_.notify_all();
    if (ok) g_main_loop_run(loop_);
    for (GDBusMethodInvocation* held : unanswered_)
      g_dbus_method_invocation_return_value(held, g_variant_new("(b)", FALSE));
    if (bus_) {
      GVariant* released = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", "org.freedesktop.ScreenSaver"), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
          nullptr);
      if (released) g_variant_unref(released);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (error) g_error_free(error);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  void answer(GDBusMethodInvocation* invocation) {
    if (answer_ == Answer::error)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "broken");
    else
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answer_ == Answer::active));
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<SessionLocker*>(self_pointer);
    {
      std::lock_guard lock(self->mutex_);
      ++self->asked_;
    }
    if (self->answer_ == Answer::never) {
      self->unanswered_.push_back(invocation);
      return;
    }
    if (self->delay_.count() == 0) {
      self->answer(invocation);
      return;
    }
    // Answered when the delay is over, or with the rest when the locker goes.
    self->unanswered_.push_back(invocation);
    GSource* timer = g_timeout_source_new(static_cast<guint>(self->delay_.count()));
    g_source_set_callback(
        timer,
        [](gpointer p) {
          auto* self = static_cast<SessionLocker*>(p);
          if (!self->unanswered_.empty()) {
            self->answer(self->unanswered_.front());
            self->unanswered_.erase(self->unanswered_.begin());
          }
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(timer, self->context_);
    g_source_unref(timer);
  }

  Answer answer_;
  std::chrono::milliseconds delay_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  int asked_ = 0;
  std::condition_variable ready_cv_;
  std::optional<bool> ready_;
};

}  // namespace x11_test

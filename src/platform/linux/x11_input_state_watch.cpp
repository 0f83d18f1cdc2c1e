#include "platform/linux/x11_input_state_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <utility>

#include "util/log.h"
#include "util/thread.h"

namespace korvane::platform::linux_layer {
namespace {

constexpr util::Logger log("input-state");

// Owners of GLib references; the toolkit's handles stay out, so that this builds without it.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

constexpr const char* locker_name = "org.freedesktop.ScreenSaver";
constexpr const char* locker_path = "/org/freedesktop/ScreenSaver";
constexpr const char* locker_interface = "org.freedesktop.ScreenSaver";

enum class Saver { unknown, off, on };
// `asking`: the bus has not yet said whether the name has an owner; `waiting`: the owner has not
// answered GetActive yet; `failed`: it answered with an error, or the bus went away.
enum class Locker { asking, none, waiting, failed, locked, unlocked };

const char* state_word(InputState s) {
  switch (s) {
    case InputState::reaches_user:
      return "input reaches the user";
    case InputState::locked:
      return "locked";
    case InputState::screen_saver:
      return "screen saver";
    case InputState::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

struct InputStateWatch::Loop final : XEventSink {
  InputStateWatch& owner;
  std::unique_ptr<X11Connection> x;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Set up before `ready`, read by describe() afterwards.
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  bool follows_saver = false;
  std::string bus_problem;  // empty while the locker can be followed

  // The rest on the watch's thread only.
  Saver saver = Saver::unknown;
  Locker locker = Locker::asking;
  BusPtr bus;
  guint name_watch = 0;
  guint subscription = 0;
  std::string owner_name;  // the locker's unique name while it has one
  GCancellable* call_cancel = nullptr;
  uint64_t generation = 0;
  int outstanding = 0;  // callbacks and destroy notifications still to come
  bool stopping = false;
  GSource* x_source = nullptr;

  Loop(InputStateWatch& o, std::unique_ptr<X11Connection> connection) : owner(o), x(std::move(connection)) {}
  ~Loop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void run() {
    g_main_context_push_thread_default(context);
    set_up();
    {
      std::lock_guard held(ready_mutex);
      ready = true;
    }
    ready_cv.notify_all();
    g_main_loop_run(loop);
    // Whatever is still queued (late destroy notifications) runs before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (call_cancel) g_object_unref(call_cancel);
    bus.reset();
    g_main_context_pop_thread_default(context);
  }

  void set_up() {
    const auto& e = x->extensions();
    {
      XCalls calls(*x);
      Display* d = calls.display();
      if (e.screensaver) {
        XScreenSaverSelectInput(d, DefaultRootWindow(d), ScreenSaverNotifyMask);
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (info && XScreenSaverQueryInfo(d, DefaultRootWindow(d), info))
          saver =
              info->state == ScreenSaverOff || info->state == ScreenSaverDisabled ? Saver::off : Saver::on;
        if (info) XFree(info);
        if (auto error = calls.sync()) log.warning("the screen saver cannot be followed: " + *error);
        follows_saver = saver != Saver::unknown;
        calls.drain(this);
      } else {
        saver = Saver::off;  // told in the start-up log: the X server's own saver goes unseen
      }
    }
    if (follows_saver) {
      x_source = g_unix_fd_source_new(ConnectionNumber(XCalls(*x).display()), G_IO_IN);
      g_source_set_callback(x_source, G_SOURCE_FUNC(&Loop::on_x_readable), this, nullptr);
      g_source_attach(x_source, context);
    }

    GError* raw = nullptr;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) {
      bus_problem = error ? error->message : "no session bus";
      locker = Locker::none;
      publish();
      return;
    }
    ++outstanding;
    subscription = g_dbus_connection_signal_subscribe(bus.get(), nullptr, locker_interface, "ActiveChanged",
                                                      locker_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &Loop::on_active_changed, this, &Loop::on_released);
    ++outstanding;
    name_watch =
        g_bus_watch_name_on_connection(bus.get(), locker_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Loop::on_appeared, &Loop::on_vanished, this, &Loop::on_released);
    publish();
  }

  void publish() {
    InputState s = InputState::reaches_user;
    if (!x->local())
      s = InputState::unknown;
    else if (locker == Locker::locked)
      s = InputState::locked;
    else if (saver == Saver::on)
      s = InputState::screen_saver;
    else if (saver == Saver::unknown || locker == Locker::asking || locker == Locker::waiting ||
             locker == Locker::failed)
      s = InputState::unknown;
    const InputState before = owner.state_.exchange(s, std::memory_order_acq_rel);
    if (before != s) log.debug(std::string("now ") + state_word(s));
  }

  void on_event(XCalls&, _XEvent& event) override {
    if (event.type != x->extensions().screensaver_event_base + ScreenSaverNotify) return;
    const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
    saver = notify.state == ScreenSaverOff || notify.state == ScreenSaverDisabled ? Saver::off : Saver::on;
    publish();
  }

  static gboolean on_x_readable(gint, GIOCondition, gpointer self_pointer) {
    auto* self = static_cast<Loop*>(self_pointer);
    XCalls calls(*self->x, self);
    return G_SOURCE_CONTINUE;
  }

  // --- The locker.

  void forget_call() {
    if (!call_cancel) return;
    g_cancellable_cancel(call_cancel);
    g_object_unref(std::exchange(call_cancel, nullptr));
  }

  void ask_locker() {
    forget_call();
    call_cancel = g_cancellable_new();
    ++outstanding;
    struct Call {
      Loop* loop;
      uint64_t generation;
    };
    g_dbus_connection_call(
        bus.get(), owner_name.c_str(), locker_path, locker_interface, "GetActive", nullptr,
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, call_cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const Call call = *static_cast<Call*>(data);
          delete static_cast<Call*>(data);
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          Loop& self = *call.loop;
          --self.outstanding;
          if (call.generation == self.generation && !self.stopping) {
            if (reply) {
              gboolean active = FALSE;
              g_variant_get(reply, "(b)", &active);
              self.locker = active ? Locker::locked : Locker::unlocked;
            } else {
              log.warning(std::string("the screen locker's state cannot be told, so live view counts the "
                                      "screen as locked: ") +
                          (error ? error->message : "no answer"));
              self.locker = Locker::failed;
            }
            self.publish();
          }
          if (reply) g_variant_unref(reply);
          self.maybe_quit();
        },
        new Call{this, generation});
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* name_owner, gpointer self_pointer) {
    auto& self = *static_cast<Loop*>(self_pointer);
    if (self.stopping) return;
    ++self.generation;
    self.owner_name = name_owner;
    self.locker = Locker::waiting;
    self.publish();
    self.ask_locker();
  }

  static void on_vanished(GDBusConnection* connection, const gchar*, gpointer self_pointer) {
    auto& self = *static_cast<Loop*>(self_pointer);
    if (self.stopping) return;
    ++self.generation;
    self.forget_call();
    self.owner_name.clear();
    // A closed bus can no longer show a locker that may be there.
    self.locker = connection && g_dbus_connection_is_closed(connection) ? Locker::failed : Locker::none;
    self.publish();
  }

  static void on_active_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self_pointer) {
    auto& self = *static_cast<Loop*>(self_pointer);
    // Only the name's owner speaks for the locker.
    if (self.stopping || self.owner_name.empty() || !sender || self.owner_name != sender) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    self.locker = active ? Locker::locked : Locker::unlocked;
    self.publish();
  }

  static void on_released(gpointer self_pointer) {
    auto& self = *static_cast<Loop*>(self_pointer);
    --self.outstanding;
    self.maybe_quit();
  }

  // --- The end.

  void begin_stop() {
    stopping = true;
    if (x_source) {
      g_source_destroy(x_source);
      g_source_unref(std::exchange(x_source, nullptr));
    }
    forget_call();
    if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), std::exchange(subscription, 0));
    if (name_watch) g_bus_unwatch_name(std::exchange(name_watch, 0));
    maybe_quit();
  }

  void maybe_quit() {
    if (stopping && outstanding == 0) g_main_loop_quit(loop);
  }
};

std::shared_ptr<InputStateWatch> InputStateWatch::start(std::unique_ptr<X11Connection> connection) {
  std::shared_ptr<InputStateWatch> watch(new InputStateWatch());
  watch->loop_ = std::make_unique<Loop>(*watch, std::move(connection));
  Loop& loop = *watch->loop_;
  loop.thread = std::thread([&loop] {
    util::set_current_thread_name("input-state");
    loop.run();
  });
  std::unique_lock held(loop.ready_mutex);
  loop.ready_cv.wait(held, [&] { return loop.ready; });
  return watch;
}

InputStateWatch::~InputStateWatch() {
  g_main_context_invoke(
      loop_->context,
      [](gpointer loop) {
        static_cast<Loop*>(loop)->begin_stop();
        return G_SOURCE_REMOVE;
      },
      loop_.get());
  loop_->thread.join();
}

std::vector<FacilityNote> InputStateWatch::describe() const {
  const auto& e = loop_->x->extensions();
  std::vector<FacilityNote> notes;
  if (!e.screensaver)
    notes.push_back({true, "screen: no screen saver extension: live view does not see the X screen saver"});
  else if (!loop_->follows_saver)
    notes.push_back(
        {true, "screen: the screen saver cannot be followed: live view counts the screen as locked"});
  else
    notes.push_back({false, "screen: the screen saver followed by its notify events"});
  if (loop_->bus_problem.empty())
    notes.push_back({false, std::string("screen: the screen locker followed on the session bus (") +
                                locker_name + ", its ActiveChanged signal and owner)"});
  else
    notes.push_back({true, "screen: no session bus (" + loop_->bus_problem +
                               "): a screen locker there goes unseen, only the X screen saver counts"});
  notes.push_back({false, "screen: the input state waits for events on a thread of its own (input-state)"});
  return notes;
}

}  // namespace korvane::platform::linux_layer

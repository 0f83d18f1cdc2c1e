#include "platform/linux/linux_toasts.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/gobject_ptr.h"
#include "util/log.h"
#include "util/thread.h"

namespace korvane::platform::linux_layer {

namespace {

constexpr util::Logger log("linux_toasts");

constexpr char service_name[] = "org.freedesktop.Notifications";
constexpr char service_path[] = "/org/freedesktop/Notifications";
constexpr char default_action[] = "default";

// The texts of the document's `text` elements, in document order.
void collect_texts(const ToastElement& element, std::vector<std::string>& out) {
  if (element.name == "text") out.push_back(element.text);
  for (const auto& child : element.children) collect_texts(child, out);
}

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Nothing may unwind through GLib's frames.
template <class F, class... Args>
void call_guarded(F& f, Args&&... args) {
  if (!f) return;
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
  }
}

bool lists_body_markup(GVariant* reply) {
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_loop(iter, "&s", &capability))
    if (std::string(capability) == "body-markup") markup = true;
  g_variant_iter_free(iter);
  return markup;
}

// One notification on its way: what the Notify call carries and who hears how it went.
struct Outgoing {
  std::string app_id;
  std::string summary;
  std::string body;  // plain text; escaped for a service that reads markup
  std::string action_label;
  std::function<void()> on_activated;
  ToastDone done;
};

}  // namespace

struct LinuxToasts::State {
  Options options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  std::thread thread;
  // Set when the facility goes: answers that come back afterwards call nobody.
  std::atomic<bool> closing{false};

  explicit State(Options o) : options(std::move(o)) {}
  ~State() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Jobs for the "toasts" thread. Handed over under a lock of our own rather than through GLib's
  // source data alone, so that the hand-over is visible to ThreadSanitizer as well.
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;

  // Always dispatched by the thread that runs `loop`, even before it runs it: a source attached
  // to the context, never g_main_context_invoke, which may run the job on the caller's thread.
  void post(std::function<void()> job) {
    {
      std::lock_guard held(jobs_mutex);
      jobs.push_back(std::move(job));
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &State::run_jobs, this, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }

  static gboolean run_jobs(gpointer data) {
    auto* self = static_cast<State*>(data);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard held(self->jobs_mutex);
        if (self->jobs.empty()) return G_SOURCE_REMOVE;
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      call_guarded(job);
    }
  }

  // --- Only the "toasts" thread touches what follows.
  GObjectPtr<GDBusConnection> connection;
  guint service_signals = 0;
  guint owner_signal = 0;
  // Counts the changes of the service's owner seen (a new connection counts as one): the
  // capabilities are known for the owner of one generation.
  uint64_t owner_generation = 0;
  std::optional<uint64_t> markup_known_for;
  bool markup = false;
  // Notifications shown and not yet clicked or closed, oldest first.
  std::deque<std::pair<uint32_t, std::function<void()>>> waiting;
  // Asynchronous calls whose answer has not come back yet.
  int calls_out = 0;

  // The connection, made (and subscribed to the service's signals and to changes of its owner)
  // when there is none or the bus closed it.
  Result<GDBusConnection*> ensure_connection() {
    if (connection && !g_dbus_connection_is_closed(connection.get())) return connection.get();
    drop_connection();
    ++owner_generation;
    GError* raw = nullptr;
    GCharPtr address(options.bus_address.empty()
                         ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw)
                         : g_strdup(options.bus_address.c_str()));
    GErrorPtr address_error(raw);
    if (!address) return fail("no session bus: " + error_text(address_error.get()));
    raw = nullptr;
    connection.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    GErrorPtr error(raw);
    if (!connection) return fail("session bus: " + error_text(error.get()));
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    // Dispatched in this thread's default context, which is `context`.
    service_signals = g_dbus_connection_signal_subscribe(
        connection.get(), service_name, service_name, nullptr, service_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_service_signal, this, nullptr);
    owner_signal =
        g_dbus_connection_signal_subscribe(connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus",
                                           "NameOwnerChanged", "/org/freedesktop/DBus", service_name,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner_changed, this, nullptr);
    return connection.get();
  }

  void drop_connection() {
    if (connection) {
      if (service_signals) g_dbus_connection_signal_unsubscribe(connection.get(), service_signals);
      if (owner_signal) g_dbus_connection_signal_unsubscribe(connection.get(), owner_signal);
    }
    service_signals = owner_signal = 0;
    connection.reset();
  }

  // The callback of notification `id`, taken out; empty when it is not waited for.
  std::function<void()> take(uint32_t id) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->first != id) continue;
      auto callback = std::move(it->second);
      waiting.erase(it);
      return callback;
    }
    return {};
  }

  static void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string name = member ? member : "";
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (std::string(action) != default_action) return;
      // Taken out before it runs: each notification answers one click.
      auto callback = self->take(id);
      if (!self->closing) call_guarded(callback);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->take(id);
    }
  }

  // Another service (or none) answers now: its capabilities are asked again, and the earlier
  // one's notifications are gone, their ids free for the new one's.
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant*, gpointer data) {
    auto* self = static_cast<State*>(data);
    ++self->owner_generation;
    self->waiting.clear();
  }

  struct Call {
    State* state;
    std::function<void(Result<VariantPtr>)> on_reply;
    const char* method;
  };

  static void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    State& s = *call->state;
    --s.calls_out;
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    if (s.closing) return;
    if (!reply) {
      call_guarded(call->on_reply, fail(std::string("notification service, ") + call->method + ": " +
                                        error_text(error.get())));
      return;
    }
    call_guarded(call->on_reply, std::move(reply));
  }

  void call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
            std::function<void(Result<VariantPtr>)> on_reply) {
    ++calls_out;
    g_dbus_connection_call(bus, service_name, service_path, service_name, method, args,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(options.timeout.count()), cancellable, &State::on_call_done,
                           new Call{this, std::move(on_reply), method});
  }

  static void finish(Outgoing& out, Result<void> outcome) {
    if (!outcome) log.debug(outcome.error().message);
    call_guarded(out.done, std::move(outcome));
  }

  void send(std::shared_ptr<Outgoing> out) {
    if (closing) return;
    auto bus = ensure_connection();
    if (!bus) return finish(*out, std::unexpected(bus.error()));
    if (markup_known_for == owner_generation) return notify(*bus, std::move(out), markup);
    const uint64_t asked_of = owner_generation;
    call(*bus, "GetCapabilities", nullptr, "(as)", [this, out, asked_of](Result<VariantPtr> reply) mutable {
      // Asked once per owner, answered or not: a service that does not answer is not asked again
      // for each notification, and its body goes as plain text.
      const bool takes_markup = reply && lists_body_markup(reply->get());
      if (asked_of == owner_generation) {
        markup_known_for = asked_of;
        markup = takes_markup;
      }
      if (!connection) return finish(*out, fail("the session bus went away"));
      notify(connection.get(), std::move(out), takes_markup);
    });
  }

  void notify(GDBusConnection* bus, std::shared_ptr<Outgoing> out, bool escape) {
    const std::string body = escape ? GCharPtr(g_markup_escape_text(out->body.c_str(), -1)).get() : out->body;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", default_action);
    g_variant_builder_add(&actions, "s", out->action_label.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(out->app_id.c_str()));
    GVariant* args = g_variant_new("(susssasa{sv}i)", options.app_name.c_str(), 0u, "", out->summary.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    call(bus, "Notify", args, "(u)", [this, out](Result<VariantPtr> reply) {
      if (!reply) return finish(*out, std::unexpected(reply.error()));
      guint32 id = 0;
      g_variant_get(reply->get(), "(u)", &id);
      if (out->on_activated) {
        waiting.emplace_back(id, std::move(out->on_activated));
        if (waiting.size() > options.max_waiting) waiting.pop_front();
      }
      finish(*out, {});
    });
  }
};

LinuxToasts::LinuxToasts(Options options) : state_(std::make_shared<State>(std::move(options))) {
  State* s = state_.get();
  s->thread = std::thread([s] {
    util::set_current_thread_name("toasts");
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    // The calls still out come back cancelled; jobs handed over meanwhile are dropped.
    while (s->calls_out > 0) g_main_context_iteration(s->context, TRUE);
    s->drop_connection();
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    s->waiting.clear();
    g_main_context_pop_thread_default(s->context);
  });
}

LinuxToasts::~LinuxToasts() {
  state_->closing = true;
  g_cancellable_cancel(state_->cancellable);
  // Quit from inside the loop: a quit that came before the thread reached g_main_loop_run
  // would be lost and the join below would never end.
  GMainLoop* loop = state_->loop;
  state_->post([loop] { g_main_loop_quit(loop); });
  if (state_->thread.joinable()) state_->thread.join();
}

void LinuxToasts::show(ToastSpec spec, ToastDone done) {
  std::vector<std::string> texts;
  collect_texts(spec.document, texts);
  if (texts.empty()) {
    if (done) done(fail("a notification without text"));
    return;
  }
  auto out = std::make_shared<Outgoing>();
  out->app_id = std::move(spec.app_id);
  out->summary = texts[0];
  for (std::size_t i = 1; i < texts.size(); ++i) out->body += (i > 1 ? "\n" : "") + texts[i];
  out->action_label = texts.size() > 1 ? texts[1] : texts[0];
  out->on_activated = std::move(spec.on_activated);
  out->done = std::move(done);
  State* s = state_.get();
  s->post([s, out = std::move(out)]() mutable { s->send(std::move(out)); });
}

}  // namespace korvane::platform::linux_layer

#include "platform/linux/linux_toasts.h"

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/gobject_ptr.h"
#include "util/thread.h"

namespace korvane::platform::linux_layer {

namespace {

using linux_shell::error_text;
using linux_shell::GCharPtr;
using linux_shell::GErrorPtr;
using linux_shell::GObjectPtr;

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

}  // namespace

struct LinuxToasts::State {
  Options options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Only the "toasts" thread touches these two.
  GObjectPtr<GDBusConnection> connection;
  guint subscription = 0;

  // Notifications shown and not yet clicked or closed, oldest first. Held across each Notify
  // call, so a click that arrives before the call has returned waits for the id to be known.
  std::mutex waiting_mutex;
  std::deque<std::pair<uint32_t, std::function<void()>>> waiting;

  explicit State(Options o) : options(std::move(o)) {}
  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Jobs for the "toasts" thread. Handed over under a lock of our own rather than through GLib's
  // invoke data alone, so that the hand-over is visible to ThreadSanitizer as well.
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;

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
      job();
    }
  }

  // Runs `job` on the "toasts" thread and waits for it.
  template <class F>
  auto on_loop(F job) -> decltype(job()) {
    using R = decltype(job());
    std::packaged_task<R()> task(std::move(job));
    auto future = task.get_future();
    {
      std::lock_guard held(jobs_mutex);
      jobs.emplace_back([&task] { task(); });
    }
    g_main_context_invoke(context, &State::run_jobs, this);
    return future.get();
  }

  // On the "toasts" thread: the connection, made (and subscribed to the service's signals) when
  // there is none or the bus closed it.
  Result<GDBusConnection*> ensure_connection() {
    if (connection && !g_dbus_connection_is_closed(connection.get())) return connection.get();
    drop_connection();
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
    subscription = g_dbus_connection_signal_subscribe(connection.get(), service_name, service_name, nullptr,
                                                      service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &State::on_signal, this, nullptr);
    return connection.get();
  }

  void drop_connection() {
    if (connection && subscription) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    subscription = 0;
    connection.reset();
  }

  // The callback of notification `id`, taken out; empty when it is not waited for.
  std::function<void()> take(uint32_t id) {
    std::lock_guard held(waiting_mutex);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->first != id) continue;
      auto callback = std::move(it->second);
      waiting.erase(it);
      return callback;
    }
    return {};
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string name = member ? member : "";
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (std::string(action) != default_action) return;
      // Taken out before it runs: each notification answers one click. Nothing may unwind
      // through GLib's frames.
      if (auto callback = self->take(id)) {
        try {
          callback();
        } catch (...) {
        }
      }
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->take(id);
    }
  }

  int timeout_ms() const { return static_cast<int>(options.timeout.count()); }

  Result<VariantPtr> call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, service_name, service_path, service_name, method, args,
                                                 G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                 timeout_ms(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!reply) return fail(std::string("notification service, ") + method + ": " + error_text(error.get()));
    return reply;
  }

  Result<bool> body_takes_markup(GDBusConnection* bus) {
    auto reply = call(bus, "GetCapabilities", nullptr, "(as)");
    if (!reply) return std::unexpected(reply.error());
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(as)", &iter);
    bool markup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_loop(iter, "&s", &capability))
      if (std::string(capability) == "body-markup") markup = true;
    g_variant_iter_free(iter);
    return markup;
  }
};

LinuxToasts::LinuxToasts(Options options) : state_(std::make_shared<State>(std::move(options))) {
  State* s = state_.get();
  s->thread = std::thread([s] {
    util::set_current_thread_name("toasts");
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    s->drop_connection();
    // Jobs handed over while the loop ended still answer their callers.
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    g_main_context_pop_thread_default(s->context);
  });
}

LinuxToasts::~LinuxToasts() {
  // Quit from inside the loop: a quit that came before the thread reached g_main_loop_run
  // would be lost and the join below would never end.
  GMainLoop* loop = state_->loop;
  {
    std::lock_guard held(state_->jobs_mutex);
    state_->jobs.emplace_back([loop] { g_main_loop_quit(loop); });
  }
  g_main_context_invoke(state_->context, &State::run_jobs, state_.get());
  if (state_->thread.joinable()) state_->thread.join();
}

Result<void> LinuxToasts::show(ToastSpec spec) {
  std::vector<std::string> texts;
  collect_texts(spec.document, texts);
  if (texts.empty()) return fail("a notification without text");
  std::string body;
  for (std::size_t i = 1; i < texts.size(); ++i) body += (i > 1 ? "\n" : "") + texts[i];

  State& s = *state_;
  // A reference of our own, taken on the loop: a later show may replace a closed connection.
  auto connection = s.on_loop([&s] {
    auto c = s.ensure_connection();
    if (c) g_object_ref(*c);
    return c;
  });
  if (!connection) return std::unexpected(connection.error());
  GObjectPtr<GDBusConnection> bus(*connection);

  auto markup = s.body_takes_markup(bus.get());
  if (!markup) return std::unexpected(markup.error());
  if (*markup) body = GCharPtr(g_markup_escape_text(body.c_str(), -1)).get();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", default_action);
  g_variant_builder_add(&actions, "s", texts.size() > 1 ? texts[1].c_str() : texts[0].c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(spec.app_id.c_str()));
  GVariant* args = g_variant_new("(susssasa{sv}i)", s.options.app_name.c_str(), 0u, "", texts[0].c_str(),
                                 body.c_str(), &actions, &hints, -1);

  std::lock_guard held(s.waiting_mutex);
  auto reply = s.call(bus.get(), "Notify", args, "(u)");
  if (!reply) return std::unexpected(reply.error());
  guint32 id = 0;
  g_variant_get(reply->get(), "(u)", &id);
  if (spec.on_activated) {
    s.waiting.emplace_back(id, std::move(spec.on_activated));
    if (s.waiting.size() > s.options.max_waiting) s.waiting.pop_front();
  }
  return {};
}

}  // namespace korvane::platform::linux_layer

#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

namespace korvane::platform::linux_layer {

namespace {

constexpr const char* client_name = "Korvane";

// One connection to the server with a loop thread of its own. Queries lock the loop, start an
// operation and wait for its callback; subscription events run on the loop thread.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>> open() {
    std::unique_ptr<PulseConnection> c(new PulseConnection());
    if (!c->loop_) return fail("unavailable: no sound server loop");
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(c->loop_);
    c->context_ = pa_context_new(api, client_name);
    if (!c->context_) return fail("unavailable: no sound server context");
    pa_context_set_state_callback(c->context_, &PulseConnection::on_state, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(std::string("unavailable: ") + pa_strerror(pa_context_errno(c->context_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("unavailable: no sound server thread");
    c->started_ = true;
    pa_threaded_mainloop_lock(c->loop_);
    pa_context_state_t state;
    while (true) {
      state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    if (state != PA_CONTEXT_READY) return fail("unavailable: the sound server cannot be reached");
    return c;
  }

  ~PulseConnection() {
    // Stopping joins the loop thread: no callback runs once this returns.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Runs `start` (which begins one operation whose callbacks end in done()) and waits for it.
  template <class Start>
  Result<void> query(Start&& start) {
    std::lock_guard serial(query_mutex_);
    pa_threaded_mainloop_lock(loop_);
    done_ = false;
    pa_operation* op = start(context_);
    if (!op) {
      pa_threaded_mainloop_unlock(loop_);
      return fail("the sound server refused a query");
    }
    while (!done_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      pa_threaded_mainloop_wait(loop_);
    const bool ok = done_;
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return fail("the sound server went away");
    return {};
  }
  // Called on the loop thread by a query's last callback.
  void done() {
    done_ = true;
    pa_threaded_mainloop_signal(loop_, 0);
  }

  // Subscription events go to `handler` on the loop thread.
  using EventHandler = std::function<void(pa_subscription_event_type_t, uint32_t)>;
  Result<void> subscribe(pa_subscription_mask_t mask, EventHandler handler) {
    handler_ = std::move(handler);
    pa_threaded_mainloop_lock(loop_);
    pa_context_set_subscribe_callback(context_, &PulseConnection::on_event, this);
    pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    if (!op) return fail("the sound server refused a subscription");
    return {};
  }
  pa_context* context() const { return context_; }

 private:
  PulseConnection() : loop_(pa_threaded_mainloop_new()) {}
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
  }
  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    if (c->handler_) c->handler_(type, index);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool done_ = false;
  std::mutex query_mutex_;
  EventHandler handler_;
};

struct Device {
  uint32_t index = 0;
  AudioEndpointInfo info;
};

struct DeviceList {
  PulseConnection* connection = nullptr;
  std::vector<Device> devices;
};

std::string text_or_empty(const char* s) {
  return s ? s : "";
}

Result<std::vector<Device>> list_devices(PulseConnection& c, AudioFlow flow) {
  DeviceList list{&c, {}};
  auto queried = c.query([&](pa_context* ctx) {
    if (flow == AudioFlow::render)
      return pa_context_get_sink_info_list(
          ctx,
          [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            auto* l = static_cast<DeviceList*>(data);
            if (eol) return l->connection->done();
            l->devices.push_back({i->index, {text_or_empty(i->name), text_or_empty(i->description)}});
          },
          &list);
    return pa_context_get_source_info_list(
        ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* data) {
          auto* l = static_cast<DeviceList*>(data);
          if (eol) return l->connection->done();
          // A sink's monitor records what plays; it is no microphone.
          if (i->monitor_of_sink != PA_INVALID_INDEX) return;
          l->devices.push_back({i->index, {text_or_empty(i->name), text_or_empty(i->description)}});
        },
        &list);
  });
  if (!queried) return std::unexpected(queried.error());
  return std::move(list.devices);
}

// The device records a watcher compares against: a change event says only that something of the
// device changed, so the description is compared with the one seen before.
class EndpointWatch {
 public:
  EndpointWatch(std::unique_ptr<PulseConnection> connection, EndpointHandler handler)
      : connection_(std::move(connection)), handler_(std::move(handler)) {}

  Result<void> start() {
    for (auto flow : {AudioFlow::capture, AudioFlow::render}) {
      auto devices = list_devices(*connection_, flow);
      if (!devices) return std::unexpected(devices.error());
      for (auto& d : *devices) known_[key(flow, d.index)] = d.info;
    }
    return connection_->subscribe(
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        [this](pa_subscription_event_type_t type, uint32_t index) { on_event(type, index); });
  }

 private:
  static uint64_t key(AudioFlow flow, uint32_t index) {
    return (uint64_t{flow == AudioFlow::render} << 32) | index;
  }

  // On the loop thread, with the loop locked.
  void on_event(pa_subscription_event_type_t type, uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      handler_({EndpointEvent::Kind::default_changed, {}});
      return;
    }
    const AudioFlow flow = facility == PA_SUBSCRIPTION_EVENT_SINK ? AudioFlow::render : AudioFlow::capture;
    if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto it = known_.find(key(flow, index));
      // A monitor source was never known: it is no endpoint.
      if (it == known_.end()) return;
      EndpointEvent event{EndpointEvent::Kind::removed, it->second.id};
      known_.erase(it);
      handler_(event);
      return;
    }
    // New and changed devices: read the device again and compare.
    pa_operation* op = nullptr;
    if (flow == AudioFlow::render) {
      op = pa_context_get_sink_info_by_index(
          connection_->context(), index,
          [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            if (eol || !i) return;
            static_cast<EndpointWatch*>(data)->seen(AudioFlow::render, i->index, text_or_empty(i->name),
                                                    text_or_empty(i->description));
          },
          this);
    } else {
      op = pa_context_get_source_info_by_index(
          connection_->context(), index,
          [](pa_context*, const pa_source_info* i, int eol, void* data) {
            if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
            static_cast<EndpointWatch*>(data)->seen(AudioFlow::capture, i->index, text_or_empty(i->name),
                                                    text_or_empty(i->description));
          },
          this);
    }
    if (op) pa_operation_unref(op);
  }

  void seen(AudioFlow flow, uint32_t index, std::string name, std::string description) {
    auto [it, added] = known_.try_emplace(key(flow, index), AudioEndpointInfo{name, description});
    if (added) return handler_({EndpointEvent::Kind::added, name});
    if (it->second.name == description) return handler_({EndpointEvent::Kind::other_property_changed, name});
    it->second.name = std::move(description);
    handler_({EndpointEvent::Kind::friendly_name_changed, name});
  }

  std::unique_ptr<PulseConnection> connection_;
  EndpointHandler handler_;
  std::map<uint64_t, AudioEndpointInfo> known_;  // loop thread only, after start()
};

class PulseSessions final : public AudioSessionManager {
 public:
  PulseSessions(std::unique_ptr<PulseConnection> connection, std::string endpoint_id, bool render)
      : connection_(std::move(connection)), endpoint_id_(std::move(endpoint_id)), render_(render) {}

  Result<void> watch(std::function<void()> on_created) {
    return connection_->subscribe(
        render_ ? PA_SUBSCRIPTION_MASK_SINK_INPUT : PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
        [on_created = std::move(on_created)](pa_subscription_event_type_t type, uint32_t) {
          if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) on_created();
        });
  }

  Result<std::vector<AudioSessionInfo>> sessions() override {
    auto devices = list_devices(*connection_, render_ ? AudioFlow::render : AudioFlow::capture);
    if (!devices) return std::unexpected(devices.error());
    std::optional<uint32_t> device;
    for (const auto& d : *devices)
      if (d.info.id == endpoint_id_) device = d.index;
    if (!device) return fail("the device " + endpoint_id_ + " is gone");
    Collect collect{connection_.get(), *device, {}};
    auto queried = connection_->query([&](pa_context* ctx) {
      if (render_)
        return pa_context_get_sink_input_info_list(
            ctx,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
              auto* c = static_cast<Collect*>(data);
              if (eol) return c->connection->done();
              if (i->sink == c->device) c->add(i->index, i->proplist);
            },
            &collect);
      return pa_context_get_source_output_info_list(
          ctx,
          [](pa_context*, const pa_source_output_info* i, int eol, void* data) {
            auto* c = static_cast<Collect*>(data);
            if (eol) return c->connection->done();
            if (i->source == c->device) c->add(i->index, i->proplist);
          },
          &collect);
    });
    if (!queried) return std::unexpected(queried.error());
    return std::move(collect.out);
  }

  Result<void> set_display_name(const std::string&, const std::string&) override {
    return fail("the sound server lets no client rename another client's stream");
  }
  Result<void> set_icon_path(const std::string&, const std::string&) override {
    return fail("the sound server lets no client change another client's stream");
  }

 private:
  struct Collect {
    PulseConnection* connection;
    uint32_t device;
    std::vector<AudioSessionInfo> out;
    void add(uint32_t index, const pa_proplist* props) {
      AudioSessionInfo s;
      s.id = std::to_string(index);
      if (const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID)) {
        uint32_t value = 0;
        std::string_view text(pid);
        auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (err == std::errc() && end == text.data() + text.size()) s.process_id = value;
      }
      if (const char* name = pa_proplist_gets(props, PA_PROP_APPLICATION_NAME)) s.display_name = name;
      if (const char* icon = pa_proplist_gets(props, PA_PROP_APPLICATION_ICON_NAME)) s.icon_path = icon;
      // Event sounds are the system's own.
      if (const char* role = pa_proplist_gets(props, PA_PROP_MEDIA_ROLE))
        s.system_sounds = std::string_view(role) == "event";
      out.push_back(std::move(s));
    }
  };

  std::unique_ptr<PulseConnection> connection_;
  std::string endpoint_id_;
  bool render_;
};

}  // namespace

Result<std::vector<AudioEndpointInfo>> PulseAudio::active_endpoints(AudioFlow flow) {
  auto connection = PulseConnection::open();
  if (!connection) return std::unexpected(connection.error());
  auto devices = list_devices(**connection, flow);
  if (!devices) return std::unexpected(devices.error());
  std::vector<AudioEndpointInfo> out;
  for (auto& d : *devices) out.push_back(std::move(d.info));
  return out;
}

Result<Subscription> PulseAudio::watch_endpoints(EndpointHandler on_change) {
  auto connection = PulseConnection::open();
  if (!connection) return std::unexpected(connection.error());
  auto watch = std::make_shared<EndpointWatch>(std::move(*connection), std::move(on_change));
  if (auto started = watch->start(); !started) return std::unexpected(started.error());
  // Ending the watch stops its loop thread, after which no handler runs.
  return Subscription([watch]() mutable { watch.reset(); });
}

Result<std::unique_ptr<AudioSessionManager>> PulseAudio::open_session_manager(
    const std::string& endpoint_id, std::function<void()> on_session_created) {
  auto connection = PulseConnection::open();
  if (!connection) return std::unexpected(connection.error());
  bool render = false;
  bool found = false;
  for (auto flow : {AudioFlow::render, AudioFlow::capture}) {
    auto devices = list_devices(**connection, flow);
    if (!devices) return std::unexpected(devices.error());
    for (const auto& d : *devices)
      if (d.info.id == endpoint_id) {
        found = true;
        render = flow == AudioFlow::render;
      }
    if (found) break;
  }
  if (!found) return fail("no active endpoint " + endpoint_id);
  auto manager = std::make_unique<PulseSessions>(std::move(*connection), endpoint_id, render);
  // A manager whose notification failed still lists sessions.
  (void)manager->watch(std::move(on_session_created));
  return std::unique_ptr<AudioSessionManager>(std::move(manager));
}

void give_child_streams_icon(const std::string& icon_name) {
  // The application name comes from the toolkit; only the icon needs the environment.
  std::string props = "application.icon_name='" + icon_name + "'";
  if (const char* user = std::getenv("PULSE_PROP"); user && *user) {
    if (std::string_view(user).find("application.icon_name") != std::string_view::npos) return;
    props = std::string(user) + " " + props;
  }
  setenv("PULSE_PROP", props.c_str(), 1);
}

bool PulseAudio::server_reachable() {
  return PulseConnection::open().has_value();
}

}  // namespace korvane::platform::linux_layer

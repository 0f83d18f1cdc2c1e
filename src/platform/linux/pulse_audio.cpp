#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace korvane::platform::linux_layer {

namespace {

constexpr const char* client_name = "Korvane";
using std::chrono::milliseconds;

timeval deadline_after(milliseconds wait) {
  timeval at{};
  pa_gettimeofday(&at);
  pa_timeval_add(&at, static_cast<pa_usec_t>(wait.count()) * PA_USEC_PER_MSEC);
  return at;
}

// With the loop locked, from a thread other than the loop's: waits until `ready` holds or
// `bound` has passed, and answers whether it holds. The loop thread signals on every change the
// caller waits for; the alarm signals when time is up.
template <class Ready>
bool wait_bounded(pa_threaded_mainloop* loop, milliseconds bound, Ready&& ready) {
  if (ready()) return true;
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  } alarm{loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  const timeval at = deadline_after(bound);
  pa_time_event* timer = api->time_new(
      api, &at,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = true;
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &alarm);
  if (!timer) return false;
  while (!ready() && !alarm.rang) pa_threaded_mainloop_wait(loop);
  api->time_free(timer);
  return ready();
}

// One connection to the server with a loop thread of its own. Queries lock the loop, start an
// operation and wait for its callback, never longer than the bound; subscription events run on
// the loop thread.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>> open(milliseconds bound) {
    std::unique_ptr<PulseConnection> c(new PulseConnection(bound));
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
    const bool settled = wait_bounded(c->loop_, bound, [&] {
      const auto state = pa_context_get_state(c->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    const bool ready = pa_context_get_state(c->context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(c->loop_);
    if (ready) return c;
    if (!settled) return fail("unavailable: the sound server did not answer in time");
    return fail("unavailable: the sound server cannot be reached");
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
    // A server that left one question unanswered is not asked again on this connection.
    if (hung_) {
      pa_threaded_mainloop_unlock(loop_);
      return fail("unavailable: the sound server stopped answering");
    }
    done_ = false;
    pa_operation* op = start(context_);
    if (!op) {
      pa_threaded_mainloop_unlock(loop_);
      return fail("unavailable: the sound server refused a query");
    }
    const bool settled = wait_bounded(loop_, bound_, [&] {
      return done_ || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    });
    const bool ok = done_;
    if (!settled) {
      // A late answer must not reach the caller's records, which end with this call.
      pa_operation_cancel(op);
      hung_ = true;
    }
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    if (!settled) return fail("unavailable: the sound server did not answer in time");
    if (!ok) return fail("unavailable: the sound server went away");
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

 private:
  explicit PulseConnection(milliseconds bound) : loop_(pa_threaded_mainloop_new()), bound_(bound) {}
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
  }
  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    if (c->handler_) c->handler_(type, index);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  milliseconds bound_;
  bool started_ = false;
  bool done_ = false;
  bool hung_ = false;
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

constexpr bool is_endpoint(const pa_sink_info*) {
  return true;
}
// A sink's monitor records what plays; it is no microphone.
bool is_endpoint(const pa_source_info* i) {
  return i->monitor_of_sink == PA_INVALID_INDEX;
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
          if (!is_endpoint(i)) return;
          l->devices.push_back({i->index, {text_or_empty(i->name), text_or_empty(i->description)}});
        },
        &list);
  });
  if (!queried) return std::unexpected(queried.error());
  return std::move(list.devices);
}

// The device notifications of one server, which outlive the connection to it. Everything below
// runs on the loop thread with the loop locked, except start() and the destructor.
//
// A change event says only that something of the device changed, so its description is compared
// with the one seen before. When the connection drops, every device known is reported removed
// (the list cannot be had meanwhile), and a new connection is tried after a pause that doubles up
// to the longest; each attempt may take the reply bound. The devices of the server found then
// are reported added, which is what makes the program look at them again.
class EndpointWatch {
 public:
  EndpointWatch(EndpointHandler handler, PulseTiming timing)
      : handler_(std::move(handler)),
        timing_(timing),
        pause_(timing.first_retry),
        loop_(pa_threaded_mainloop_new()) {}

  ~EndpointWatch() {
    // Stopping joins the loop thread: no callback runs once this returns.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (timer_) api_->time_free(timer_);
    release(context_);
    release(dropped_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // Connects and takes the devices there now, which are not reported. Without a server that
  // answers (a session's sound server often comes up after the programs started with it), the
  // watch goes on trying as after a crash, and the devices of the server it finds are reported
  // added.
  Result<void> start() {
    if (!loop_) return fail("unavailable: no sound server loop");
    api_ = pa_threaded_mainloop_get_api(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("unavailable: no sound server thread");
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    const bool ok =
        connect() &&
        wait_bounded(loop_, timing_.reply_bound, [&] { return !context_ || (ready_ && listing_ == 0); }) &&
        context_ && !list_failed_;
    if (!ok) {
      release(context_);
      lost();  // before reporting starts: nothing seen so far was reported
    }
    running_ = true;
    if (!ok) retry_later();
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

 private:
  static uint64_t key(AudioFlow flow, uint32_t index) {
    return (uint64_t{flow == AudioFlow::render} << 32) | index;
  }
  void report(EndpointEvent::Kind kind, std::string id) {
    if (running_) handler_({kind, std::move(id)});
  }

  bool connect() {
    context_ = pa_context_new(api_, client_name);
    if (!context_) return false;
    ready_ = false;
    list_failed_ = false;
    pa_context_set_state_callback(context_, &EndpointWatch::on_state, this);
    pa_context_set_subscribe_callback(context_, &EndpointWatch::on_event, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      release(context_);
      return false;
    }
    return true;
  }
  static void release(pa_context*& c) {
    if (!c) return;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
    c = nullptr;
  }
  void arm(std::optional<milliseconds> wait) {
    if (!wait) {
      if (timer_) api_->time_restart(timer_, nullptr);
      return;
    }
    const timeval at = deadline_after(*wait);
    if (timer_)
      api_->time_restart(timer_, &at);
    else
      timer_ = api_->time_new(api_, &at, &EndpointWatch::on_timer, this);
  }
  void retry_later() {
    arm(pause_);
    pause_ = std::min(pause_ * 2, timing_.longest_retry);
  }

  static void on_state(pa_context* c, void* self) {
    auto* w = static_cast<EndpointWatch*>(self);
    pa_threaded_mainloop_signal(w->loop_, 0);
    if (c != w->context_) return;
    const auto state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) return w->connected();
    if (PA_CONTEXT_IS_GOOD(state)) return;
    // Released from the timer, not from inside the context's own callback.
    w->dropped_ = w->context_;
    w->context_ = nullptr;
    if (!w->running_) return;  // start() reports it
    w->lost();
    w->retry_later();
  }

  static void on_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* w = static_cast<EndpointWatch*>(self);
    release(w->dropped_);
    if (w->context_) {
      // This attempt got no answer within the bound.
      release(w->context_);
      return w->retry_later();
    }
    if (w->connect())
      w->arm(w->timing_.reply_bound);
    else
      w->retry_later();
  }

  void connected() {
    ready_ = true;
    arm(std::nullopt);
    pause_ = timing_.first_retry;
    pa_operation* op = pa_context_subscribe(
        context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
    list_all();
  }

  void lost() {
    ready_ = false;
    listing_ = 0;
    auto known = std::move(known_);
    known_.clear();
    for (auto& [k, info] : known) report(EndpointEvent::Kind::removed, std::move(info.id));
  }

  void list_all() {
    listing_ = 2;
    for (pa_operation* op :
         {pa_context_get_sink_info_list(context_, &on_listed<AudioFlow::render>, this),
          pa_context_get_source_info_list(context_, &on_listed<AudioFlow::capture>, this)}) {
      if (op)
        pa_operation_unref(op);
      else
        listed(true);
    }
  }
  template <AudioFlow flow, class Info>
  static void on_listed(pa_context*, const Info* i, int eol, void* data) {
    auto* w = static_cast<EndpointWatch*>(data);
    if (eol) return w->listed(eol < 0);
    if (is_endpoint(i)) w->seen(flow, i->index, text_or_empty(i->name), text_or_empty(i->description));
  }
  template <AudioFlow flow, class Info>
  static void on_read(pa_context*, const Info* i, int eol, void* data) {
    if (!eol && i && is_endpoint(i))
      static_cast<EndpointWatch*>(data)->seen(flow, i->index, text_or_empty(i->name),
                                              text_or_empty(i->description));
  }
  void listed(bool failed) {
    if (listing_ > 0) --listing_;
    list_failed_ = list_failed_ || failed;
    pa_threaded_mainloop_signal(loop_, 0);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* w = static_cast<EndpointWatch*>(self);
    if (c == w->context_) w->changed(type, index);
  }

  void changed(pa_subscription_event_type_t type, uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) return report(EndpointEvent::Kind::default_changed, {});
    const AudioFlow flow = facility == PA_SUBSCRIPTION_EVENT_SINK ? AudioFlow::render : AudioFlow::capture;
    if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto it = known_.find(key(flow, index));
      // A monitor source was never known: it is no endpoint.
      if (it == known_.end()) return;
      std::string id = std::move(it->second.id);
      known_.erase(it);
      return report(EndpointEvent::Kind::removed, std::move(id));
    }
    // New and changed devices: read the device again and compare.
    pa_operation* op =
        flow == AudioFlow::render
            ? pa_context_get_sink_info_by_index(context_, index, &on_read<AudioFlow::render>, this)
            : pa_context_get_source_info_by_index(context_, index, &on_read<AudioFlow::capture>, this);
    if (op) pa_operation_unref(op);
  }

  void seen(AudioFlow flow, uint32_t index, std::string name, std::string description) {
    auto [it, added] = known_.try_emplace(key(flow, index), AudioEndpointInfo{name, description});
    if (added) return report(EndpointEvent::Kind::added, std::move(name));
    if (it->second.name == description) return report(EndpointEvent::Kind::other_property_changed, name);
    it->second.name = std::move(description);
    report(EndpointEvent::Kind::friendly_name_changed, std::move(name));
  }

  EndpointHandler handler_;
  PulseTiming timing_;
  milliseconds pause_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  pa_context* context_ = nullptr;   // the connection in use or being made
  pa_context* dropped_ = nullptr;   // the one that failed, until the next timer
  pa_time_event* timer_ = nullptr;  // the pause before an attempt, or the bound on one
  bool started_ = false;
  bool running_ = false;  // start() succeeded: changes are reported from now on
  bool ready_ = false;
  bool list_failed_ = false;
  int listing_ = 0;
  std::map<uint64_t, AudioEndpointInfo> known_;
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
  auto connection = PulseConnection::open(timing_.reply_bound);
  if (!connection) return std::unexpected(connection.error());
  auto devices = list_devices(**connection, flow);
  if (!devices) return std::unexpected(devices.error());
  std::vector<AudioEndpointInfo> out;
  for (auto& d : *devices) out.push_back(std::move(d.info));
  return out;
}

Result<Subscription> PulseAudio::watch_endpoints(EndpointHandler on_change) {
  auto watch = std::make_shared<EndpointWatch>(std::move(on_change), timing_);
  if (auto started = watch->start(); !started) return std::unexpected(started.error());
  // Ending the watch stops its loop thread, after which no handler runs.
  return Subscription([watch]() mutable { watch.reset(); });
}

Result<std::unique_ptr<AudioSessionManager>> PulseAudio::open_session_manager(
    const std::string& endpoint_id, std::function<void()> on_session_created) {
  auto connection = PulseConnection::open(timing_.reply_bound);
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
  return PulseConnection::open(PulseTiming{}.reply_bound).has_value();
}

}  // namespace korvane::platform::linux_layer

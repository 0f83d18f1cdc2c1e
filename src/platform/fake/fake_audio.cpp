#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <utility>

namespace korvane::platform::fake {
namespace {

size_t flow_index(AudioFlow flow) {
  return flow == AudioFlow::capture ? 0 : 1;
}

// Counts the slots whose call returns true and skips null ones, which belong to managers without a
// registered notification. Callers pass a copy of the list and hold no lock.
template <class... Args>
size_t call_all(const std::vector<SharedSlot<Args...>>& slots, Args... args) {
  size_t told = 0;
  for (const auto& slot : slots)
    if (slot && slot->call(args...)) ++told;
  return told;
}

}  // namespace

// Keeps only the endpoint id and forwards each call, so it sees the sessions as they are now, not
// as they were when it was opened. The destructor takes it off the owner's list by its address.
class FakeAudio::Manager final : public AudioSessionManager {
 public:
  Manager(FakeAudio& owner, std::string endpoint_id) : owner_(owner), endpoint_id_(std::move(endpoint_id)) {}
  ~Manager() override { owner_.drop_manager(this); }
  Result<std::vector<AudioSessionInfo>> sessions() override { return owner_.list_sessions(endpoint_id_); }
  Result<void> set_display_name(const std::string& session_id, const std::string& name) override {
    return owner_.set_label("set_display_name", endpoint_id_, session_id, name);
  }
  Result<void> set_icon_path(const std::string& session_id, const std::string& path) override {
    return owner_.set_label("set_icon_path", endpoint_id_, session_id, path);
  }

 private:
  FakeAudio& owner_;
  std::string endpoint_id_;
};

Result<std::vector<AudioEndpointInfo>> FakeAudio::active_endpoints(AudioFlow flow) {
  std::function<void(AudioFlow)> hook;
  {
    auto held = lock();
    hook = listing_hook_;
  }
  if (hook) hook(flow);
  auto held = lock();
  if (auto e = record(held, "active_endpoints", flow == AudioFlow::capture ? "capture" : "render"))
    return std::unexpected(*e);
  return endpoints_[flow_index(flow)];
}

Result<Subscription> FakeAudio::watch_endpoints(EndpointHandler on_change) {
  auto held = lock();
  if (auto e = record(held, "watch_endpoints")) return std::unexpected(*e);
  // The list and the subscription share this slot, so the subscription can find its own entry by
  // pointer when it ends.
  auto slot = std::make_shared<CallbackSlot<const EndpointEvent&>>(std::move(on_change));
  watchers_.push_back(slot);
  return Subscription([this, slot] {
    // Removing the slot from the list would not be enough, as a running raise may already have
    // copied it. It is ended before the lock is taken because a callback still running may need
    // that lock.
    slot->end();
    auto relock = lock();
    std::erase(watchers_, slot);
  });
}

Result<std::unique_ptr<AudioSessionManager>> FakeAudio::open_session_manager(
    const std::string& endpoint_id, std::function<void()> on_session_created) {
  auto held = lock();
  if (auto e = record(held, "open_session_manager", endpoint_id)) return std::unexpected(*e);
  auto active = [&](const std::vector<AudioEndpointInfo>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const AudioEndpointInfo& i) { return i.id == endpoint_id; });
  };
  // The id may belong to either flow. The call is already in the log when this fails.
  if (!active(endpoints_[0]) && !active(endpoints_[1])) return fail("no active endpoint " + endpoint_id);
  auto manager = std::make_unique<Manager>(*this, endpoint_id);
  ManagerEntry entry{endpoint_id, nullptr, manager.get()};
  // A failure scripted for "register_sessions" does not fail the opening: the manager still lists
  // and labels sessions, but its slot stays null and it hears of no new ones.
  if (!record(held, "register_sessions", endpoint_id))
    entry.on_created = std::make_shared<CallbackSlot<>>(std::move(on_session_created));
  managers_.push_back(std::move(entry));
  return std::unique_ptr<AudioSessionManager>(std::move(manager));
}

Result<std::vector<AudioSessionInfo>> FakeAudio::list_sessions(const std::string& endpoint_id) {
  auto held = lock();
  if (auto e = record(held, "sessions", endpoint_id)) return std::unexpected(*e);
  auto it = sessions_.find(endpoint_id);
  // An endpoint without a session list has no sessions; that is not an error.
  if (it == sessions_.end()) return std::vector<AudioSessionInfo>{};
  return it->second;
}

// `op` is both the logged name and the choice of field: "set_display_name" writes the display
// name, any other value the icon path.
Result<void> FakeAudio::set_label(const char* op, const std::string& endpoint_id,
                                  const std::string& session_id, const std::string& text) {
  auto held = lock();
  // Logged before the lookup, so an attempt on an unknown session shows up too, for example as
  // "mic/s1=Korvane".
  if (auto e = record(held, op, endpoint_id + "/" + session_id + "=" + text)) return std::unexpected(*e);
  auto& list = sessions_[endpoint_id];
  auto it =
      std::find_if(list.begin(), list.end(), [&](const AudioSessionInfo& s) { return s.id == session_id; });
  if (it == list.end()) return fail("no session " + session_id);
  (std::string_view(op) == "set_display_name" ? it->display_name : it->icon_path) = text;
  return {};
}

void FakeAudio::drop_manager(const Manager* manager) {
  SharedSlot<> slot;
  {
    auto held = lock();
    auto it = std::find_if(managers_.begin(), managers_.end(),
                           [&](const ManagerEntry& m) { return m.owner == manager; });
    if (it == managers_.end()) return;
    slot = it->on_created;
    managers_.erase(it);
  }
  // Ended outside the lock: a notification running now may still be inside the callback.
  if (slot) slot->end();
}

void FakeAudio::set_endpoints(AudioFlow flow, std::vector<AudioEndpointInfo> endpoints) {
  auto held = lock();
  endpoints_[flow_index(flow)] = std::move(endpoints);
}

void FakeAudio::on_active_endpoints(std::function<void(AudioFlow)> hook) {
  auto held = lock();
  listing_hook_ = std::move(hook);
}

// Replaces the whole list, including labels set on the old sessions, and notifies nobody;
// `create_session` is the way to raise a notification.
void FakeAudio::set_sessions(const std::string& endpoint_id, std::vector<AudioSessionInfo> sessions) {
  auto held = lock();
  sessions_[endpoint_id] = std::move(sessions);
}

std::optional<AudioSessionInfo> FakeAudio::session(const std::string& endpoint_id,
                                                   const std::string& session_id) const {
  auto held = lock();
  auto it = sessions_.find(endpoint_id);
  if (it == sessions_.end()) return std::nullopt;
  for (const auto& s : it->second)
    if (s.id == session_id) return s;
  return std::nullopt;
}

size_t FakeAudio::create_session(const std::string& endpoint_id, AudioSessionInfo session) {
  std::vector<SharedSlot<>> slots;
  {
    auto held = lock();
    // Added before any callback runs, so a callback that lists the sessions already finds the new
    // one.
    sessions_[endpoint_id].push_back(std::move(session));
    for (const auto& m : managers_)
      if (m.endpoint_id == endpoint_id) slots.push_back(m.on_created);
  }
  return call_all(slots);
}

size_t FakeAudio::raise_endpoint_event(const EndpointEvent& event) {
  std::vector<SharedSlot<const EndpointEvent&>> slots;
  {
    auto held = lock();
    slots = watchers_;
  }
  // The argument type is spelled out because deduction would get `const EndpointEvent&` from the
  // slots and `EndpointEvent` from the event, and fail to compile.
  return call_all<const EndpointEvent&>(slots, event);
}

size_t FakeAudio::watcher_count() const {
  auto held = lock();
  return watchers_.size();
}

std::vector<std::string> FakeAudio::live_managers() const {
  auto held = lock();
  std::vector<std::string> ids;
  for (const auto& m : managers_) ids.push_back(m.endpoint_id);
  return ids;
}

}  // namespace korvane::platform::fake

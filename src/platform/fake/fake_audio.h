#pragma once
// An in-memory audio system: scripted endpoints and sessions, session labels that the code under
// test sets, and device and session notifications a test raises.
//
// Call log details: active_endpoints "capture|render"; watch_endpoints ""; open_session_manager
// and register_sessions (the new-session notification of a manager) "endpoint"; sessions
// "endpoint"; set_display_name / set_icon_path "endpoint/session=text".
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/fake/fake_facility.h"

namespace korvane::platform::fake {

class FakeAudio final : public Audio, public FakeFacility {
 public:
  Result<std::vector<AudioEndpointInfo>> active_endpoints(AudioFlow flow) override;
  Result<Subscription> watch_endpoints(EndpointHandler on_change) override;
  Result<std::unique_ptr<AudioSessionManager>> open_session_manager(
      const std::string& endpoint_id, std::function<void()> on_session_created) override;

  // --- for tests
  void set_endpoints(AudioFlow flow, std::vector<AudioEndpointInfo> endpoints);
  // Runs at each active_endpoints call before it answers, without the double's lock: a test
  // changes the world while a listing is under way.
  void on_active_endpoints(std::function<void(AudioFlow)> hook);
  void set_sessions(const std::string& endpoint_id, std::vector<AudioSessionInfo> sessions);
  std::optional<AudioSessionInfo> session(const std::string& endpoint_id,
                                          const std::string& session_id) const;
  // Adds a session and tells every live manager of its endpoint; answers how many were told.
  size_t create_session(const std::string& endpoint_id, AudioSessionInfo session);
  // Tells every live endpoint watcher; answers how many were told.
  size_t raise_endpoint_event(const EndpointEvent& event);
  size_t watcher_count() const;
  // The endpoints of the session managers alive now, in the order they were opened.
  std::vector<std::string> live_managers() const;

 private:
  class Manager;
  struct ManagerEntry {
    std::string endpoint_id;
    SharedSlot<> on_created;  // null when the notification could not be registered
    const Manager* owner = nullptr;
  };
  Result<std::vector<AudioSessionInfo>> list_sessions(const std::string& endpoint_id);
  Result<void> set_label(const char* op, const std::string& endpoint_id, const std::string& session_id,
                         const std::string& text);
  void drop_manager(const Manager* manager);

  std::array<std::vector<AudioEndpointInfo>, 2> endpoints_;
  std::function<void(AudioFlow)> listing_hook_;
  std::map<std::string, std::vector<AudioSessionInfo>> sessions_;
  std::vector<SharedSlot<const EndpointEvent&>> watchers_;
  std::vector<ManagerEntry> managers_;
};

}  // namespace korvane::platform::fake

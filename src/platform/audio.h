#pragma once
// Audio devices (endpoints), the audio sessions that play or record through them, and their
// change notifications.
//
// Threads: every call may come from any thread, several at once (enumerations run on blocking-pool
// threads in parallel); none needs the main thread. Notification callbacks arrive on threads of
// the platform's own: they must return at once and never block, so they only hand a message on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/subscription.h"

namespace korvane::platform {

enum class AudioFlow { capture, render };  // microphones; playback devices

struct AudioEndpointInfo {
  std::string id;    // stable for the device, never shown to pages
  std::string name;  // the friendly name as the system reports it now, untrimmed
  bool operator==(const AudioEndpointInfo&) const = default;
};

struct EndpointEvent {
  enum class Kind {
    added,
    removed,
    state_changed,  // enabled, disabled, plugged or unplugged
    friendly_name_changed,
    other_property_changed,
    default_changed,  // another device became the default for its flow
  };
  Kind kind = Kind::added;
  std::string endpoint_id;
};
using EndpointHandler = std::function<void(const EndpointEvent&)>;

struct AudioSessionInfo {
  std::string id;  // stable while the session lives, unique among its endpoint's sessions
  bool expired = false;
  bool system_sounds = false;
  // The one process behind the session; nullopt when it cannot be read or several share it.
  std::optional<uint32_t> process_id;
  std::optional<std::string> display_name;  // nullopt when it cannot be read
  std::optional<std::string> icon_path;     // nullopt when it cannot be read
  bool operator==(const AudioSessionInfo&) const = default;
};

// The sessions of one endpoint, and the notification of new sessions on it, which lasts as long
// as this object does (its destruction ends it as a Subscription does).
class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual Result<std::vector<AudioSessionInfo>> sessions() = 0;
  virtual Result<void> set_display_name(const std::string& session_id, const std::string& name) = 0;
  virtual Result<void> set_icon_path(const std::string& session_id, const std::string& path) = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;
  // The active endpoints of one flow, in the system's order. One that cannot be read is left out;
  // the call fails only when the list itself cannot be had.
  virtual Result<std::vector<AudioEndpointInfo>> active_endpoints(AudioFlow flow) = 0;
  // Device notifications, until the subscription ends.
  virtual Result<Subscription> watch_endpoints(EndpointHandler on_change) = 0;
  // The session manager of an endpoint; `on_session_created` is called for each new session. A
  // manager whose notification could not be registered still lists and labels sessions.
  virtual Result<std::unique_ptr<AudioSessionManager>> open_session_manager(
      const std::string& endpoint_id, std::function<void()> on_session_created) = 0;
};

}  // namespace korvane::platform

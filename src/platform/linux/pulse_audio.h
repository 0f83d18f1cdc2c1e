#pragma once
// Audio on the PulseAudio sound server (also what PipeWire's pulse server answers): capture
// endpoints are the sources that are not a sink's monitor, render endpoints the sinks; an
// endpoint's id is the device's name and its friendly name the description. Sessions are the
// streams on a device (sink inputs, source outputs).
//
// Every call opens a connection of its own, so enumerations on several threads never share one;
// watchers and session managers keep theirs, each with its own loop thread, which is where their
// callbacks run. The server lets no client rename another client's stream: setting a session's
// name or icon fails, and the labels come from where the streams are made (the web processes
// take the program's application name, and the icon through the environment they inherit).
//
// No wait on the server is longer than `reply_bound`: a server that takes the connection and
// then says nothing fails a call as "unavailable", as one that cannot be reached does. A watcher
// outlives its server: when the connection drops it reports every device it knew as removed,
// connects again after `first_retry`, doubling the pause up to `longest_retry`, and reports the
// devices of the server it finds as added. Nothing is polled while the connection is up.
#include <chrono>

#include "platform/audio.h"

namespace korvane::platform::linux_layer {

struct PulseTiming {
  std::chrono::milliseconds reply_bound{3000};
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds longest_retry{8000};
};

class PulseAudio final : public Audio {
 public:
  PulseAudio() = default;
  explicit PulseAudio(PulseTiming timing) : timing_(timing) {}

  Result<std::vector<AudioEndpointInfo>> active_endpoints(AudioFlow flow) override;
  Result<Subscription> watch_endpoints(EndpointHandler on_change) override;
  Result<std::unique_ptr<AudioSessionManager>> open_session_manager(
      const std::string& endpoint_id, std::function<void()> on_session_created) override;

  // Whether a sound server answers now (for the platform's log).
  static bool server_reachable();

 private:
  PulseTiming timing_;
};

// Makes the streams of the processes this program starts from now on (the web engine's among
// them) carry `icon_name`, keeping what the user put in PULSE_PROP. The sound server's clients
// read it when they connect; call it before other threads start, as it changes the environment.
void give_child_streams_icon(const std::string& icon_name);

}  // namespace korvane::platform::linux_layer

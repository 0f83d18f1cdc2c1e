#pragma once
// Audio devices and routing for the portal's pages: the device list, the user's choice, and the
// route (friendly names and a round number) handed to every portal page's audio bridge.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "desktop/surfaces.h"

namespace korvane::platform {
class Audio;
}
namespace korvane::app {
class CommandBodies;
}

namespace korvane::desktop {

enum class AudioDirection { input, output };

// The active capture (`inputs`) and render (`outputs`) endpoints in the system's order.
struct AudioDevices {
  std::vector<app::AudioEndpoint> inputs;
  std::vector<app::AudioEndpoint> outputs;
  bool operator==(const AudioDevices&) const = default;
};
nlohmann::json audio_devices_json(const AudioDevices& devices);

// The saved choice of each direction; none is the system's default device.
struct AudioSelection {
  std::optional<app::AudioEndpoint> input;
  std::optional<app::AudioEndpoint> output;
  bool operator==(const AudioSelection&) const = default;
};

// A blocking job: "audio_devices_unavailable" when the list cannot be had. An endpoint with an
// empty id or a blank name is left out; names stay untrimmed.
std::expected<AudioDevices, std::string> enumerate_audio_endpoints(platform::Audio& audio);
// The enumeration on the blocking pool, waited for; "audio_unavailable" when the job itself fails.
std::expected<AudioDevices, std::string> list_audio_devices(app::App& app);

// White space trimmed, then lower-cased, both by Unicode.
std::string normalised_audio_name(std::string_view name);
// The listed device of the chosen id with its current name, when that id is listed once and no
// other device of the direction shares the name's normal form.
std::optional<app::AudioEndpoint> resolve_audio_endpoint(const app::AudioEndpoint& chosen,
                                                         const AudioDevices* devices,
                                                         AudioDirection direction);

// Copies the choices out of the settings under the Shared lock.
AudioSelection audio_selection(app::App& app);

// The route's JSON text: {"input":...,"output":...,"rev":N}, compact, in that order. A chosen
// direction that does not resolve (or has no list) is the empty string.
std::string audio_route_text(const AudioSelection& selection, const AudioDevices* devices, uint64_t rev);
// What a page evaluates: the route for the bridge, only while it still shows a portal page.
std::string audio_route_script(std::string_view service_origin, std::string_view route_text);

// The portal pages' audio script (ui/audio-page.js) with the service origin written in.
std::string audio_page_script(std::string_view service_origin);

// Routing for the portal windows. One per program; `audio_rev` numbers its passes.
class PortalAudio final : public PageAudio {
 public:
  std::string page_script(app::App& app) override;
  void route(app::App& app, const std::string& label) override { trigger_audio_route(app, label); }

  // A pass for a chat, ship or viewer window showing a portal page: takes the next rev and runs
  // route_webview_audio on the async runtime; returns at once.
  void trigger_audio_route(app::App& app, const std::string& label);
  // A pass for every window (each one checked as above). Any thread, no lock held.
  void resync_webview_audio(app::App& app);
  // One pass; evaluates nothing when the selection changed while the devices were listed.
  void route_webview_audio(app::App& app, const std::string& label, uint64_t rev);

  uint64_t next_rev() { return audio_rev_.fetch_add(1); }

 private:
  std::atomic<uint64_t> audio_rev_{0};
};

// get_audio_devices and set_audio_device.
void add_audio_commands(app::CommandBodies& bodies, PortalAudio& audio);

}  // namespace korvane::desktop

/*
 * Lists the audio devices, stores the user's choice for each direction and tells portal pages
 * which device names to use. Setting a device, asking for a resync or calling `route` leads to
 * `trigger_audio_route`, which numbers a pass and spawns it. The pass copies the selection under
 * the Shared lock, lists devices without it, resolves saved ids to current names and evaluates a
 * script in the window. Since passes may overlap, each carries a rev and gives up if the selection
 * moved meanwhile.
 */
#include "desktop/audio_route.h"

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>

#include "app/app.h"
#include "app/commands.h"
#include "app/settings_change.h"
#include "app/state_observer.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "context/asset_table.h"
#include "desktop/navigation.h"
#include "platform/audio.h"
#include "util/log.h"
#include "util/unicode_case.h"
#include "util/utf.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("audio_route");

constexpr std::string_view devices_unavailable = "audio_devices_unavailable";

const std::vector<app::AudioEndpoint>& list_of(const AudioDevices& devices, AudioDirection direction) {
  return direction == AudioDirection::input ? devices.inputs : devices.outputs;
}

nlohmann::json endpoint_json(const std::optional<app::AudioEndpoint>& endpoint) {
  if (!endpoint) return nullptr;
  return nlohmann::json{{"id", endpoint->id}, {"name", endpoint->name}};
}

// Device names come from the system; a stray byte must not make the text unwritable.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Matches "chat", "ship" and labels such as "viewer-3"; the settings window and the bars get no
// route.
bool routed_window(std::string_view label) {
  return label == "chat" || label == "ship" || label.starts_with("viewer-");
}

}  // namespace

nlohmann::json audio_devices_json(const AudioDevices& devices) {
  auto list = [](const std::vector<app::AudioEndpoint>& endpoints) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : endpoints) out.push_back(endpoint_json(e));
    return out;
  };
  return nlohmann::json{{"inputs", list(devices.inputs)}, {"outputs", list(devices.outputs)}};
}

std::expected<AudioDevices, std::string> enumerate_audio_endpoints(platform::Audio& audio) {
  AudioDevices devices;
  // Both directions must succeed: if either cannot be listed, the caller gets the error and not
  // half a list.
  for (auto [flow, list] : {std::pair{platform::AudioFlow::capture, &devices.inputs},
                            std::pair{platform::AudioFlow::render, &devices.outputs}}) {
    auto endpoints = audio.active_endpoints(flow);
    if (!endpoints) {
      log.debug("audio devices: " + endpoints.error().message);
      return std::unexpected(std::string(devices_unavailable));
    }
    for (auto& e : *endpoints) {
      if (e.id.empty() || util::trim_white_space(e.name).empty()) continue;
      list->push_back(app::AudioEndpoint{std::move(e.id), std::move(e.name)});
    }
  }
  return devices;
}

std::expected<AudioDevices, std::string> list_audio_devices(app::App& app) {
  auto job =
      app.tasks.spawn_blocking([&audio = app.platform.audio] { return enumerate_audio_endpoints(audio); });
  try {
    // Waiting yields the job's own result, so an enumeration that ran and failed keeps its
    // "audio_devices_unavailable"; only an exception from the job or the wait becomes
    // "audio_unavailable".
    return app.tasks.wait(std::move(job));
  } catch (const std::exception&) {
    // The job ended abnormally or never ran (the pool was stopping).
    return std::unexpected(std::string("audio_unavailable"));
  }
}

std::string normalised_audio_name(std::string_view name) {
  return util::unicode_lower(util::trim_white_space(name));
}

std::optional<app::AudioEndpoint> resolve_audio_endpoint(const app::AudioEndpoint& chosen,
                                                         const AudioDevices* devices,
                                                         AudioDirection direction) {
  // Only the id of `chosen` is compared, and the result carries the listed name, so a device
  // renamed since it was saved resolves to its present name.
  if (!devices) return std::nullopt;
  const auto& list = list_of(*devices, direction);
  auto found =
      std::find_if(list.begin(), list.end(), [&](const app::AudioEndpoint& e) { return e.id == chosen.id; });
  if (found == list.end()) return std::nullopt;
  if (std::any_of(found + 1, list.end(), [&](const app::AudioEndpoint& e) { return e.id == chosen.id; }))
    return std::nullopt;
  const std::string name = normalised_audio_name(found->name);
  // The count includes the found device itself, so 1 means the name is unique. "Headset" and "
  // headset " both normalise to "headset", count 2, and resolve to nothing: the route passes on
  // names alone, which could not tell the two apart.
  const auto sharing = std::count_if(list.begin(), list.end(), [&](const app::AudioEndpoint& e) {
    return normalised_audio_name(e.name) == name;
  });
  if (sharing != 1) return std::nullopt;
  return *found;
}

AudioSelection audio_selection(app::App& app) {
  auto s = app.shared.lock();
  return AudioSelection{s->settings.audio_input, s->settings.audio_output};
}

std::string audio_route_text(const AudioSelection& selection, const AudioDevices* devices, uint64_t rev) {
  auto side = [&](const std::optional<app::AudioEndpoint>& chosen,
                  AudioDirection direction) -> nlohmann::json {
    // Null and the empty string differ: null says nothing was chosen, empty says the chosen device
    // cannot be named now. With only an input chosen and found, pass 7 gives
    // {"input":"Headset","output":null,"rev":7}.
    if (!chosen) return nullptr;
    auto resolved = resolve_audio_endpoint(*chosen, devices, direction);
    return resolved ? resolved->name : std::string();
  };
  // An object's keys are written in byte order, which is the route's own order.
  return compact(nlohmann::json{{"input", side(selection.input, AudioDirection::input)},
                                {"output", side(selection.output, AudioDirection::output)},
                                {"rev", rev}});
}

std::string audio_route_script(std::string_view service_origin, std::string_view route_text) {
  // The page may have navigated since the pass began, so the place is tested again when the script
  // runs. The pattern accepts /portal and /portal/x but not /portals, and `?.` makes the call do
  // nothing on a page without the bridge. Both arguments are written in as they stand; the route's
  // JSON text serves directly as the call's argument.
  std::string script = "if(location.origin==='";
  script += service_origin;
  script += "' && /^\\/portal(\\/|$)/.test(location.pathname)) window.__KORVANE_AUDIO__?.configure(";
  script += route_text;
  script += ");";
  return script;
}

std::string audio_page_script(std::string_view service_origin) {
  // Unpacked once, on the first call, and kept for the life of the process. A missing asset or a
  // failed decompression is kept too, as an empty script.
  static const std::string script = [] {
    const context::Asset* asset = context::find_asset("/audio-page.js");
    if (!asset) return std::string();
    return context::decompress_asset(*asset).value_or(std::string());
  }();
  // The script knows the service only by the origin written into it, once.
  constexpr std::string_view marker = "@SERVICE_ORIGIN@";
  const size_t at = script.find(marker);
  if (at == std::string::npos) return script;
  // The replacement is made in a copy, because the static text must keep its marker for later
  // calls.
  std::string filled = script;
  filled.replace(at, marker.size(), service_origin);
  return filled;
}

std::string PortalAudio::page_script(app::App& app) {
  return audio_page_script("https://" + app.context.service_host);
}

void PortalAudio::trigger_audio_route(app::App& app, const std::string& label) {
  if (!routed_window(label)) return;
  // A window without a readable address, or one showing something other than a portal page, uses
  // up no rev.
  auto url = app.platform.shell.current_url(label);
  if (!url || !is_portal_url(app.context, *url)) return;
  // Taken here and not inside the task, so numbers follow the order of the triggers even when the
  // spawned passes finish in another order. The first is 0.
  const uint64_t rev = next_rev();
  // `label` is copied into the task, since the caller's string may be gone by the time it runs;
  // `this` and `app` are references and must outlive it.
  app.tasks.spawn([this, &app, label, rev] { route_webview_audio(app, label, rev); });
}

void PortalAudio::resync_webview_audio(app::App& app) {
  for (const auto& label : app.platform.shell.window_labels()) trigger_audio_route(app, label);
}

void PortalAudio::route_webview_audio(app::App& app, const std::string& label, uint64_t rev) {
  const AudioSelection before = audio_selection(app);
  std::optional<AudioDevices> devices;
  // With no choice in either direction both sides are null whatever the devices are, so the
  // listing is skipped. If a listing fails, `devices` stays empty and a chosen side is sent as the
  // empty string.
  if (before.input || before.output) {
    auto listed = list_audio_devices(app);
    if (listed) devices = std::move(*listed);
  }
  // The change that moved the selection runs a pass of its own, with a later rev.
  if (audio_selection(app) != before) return;
  const std::string script = audio_route_script("https://" + app.context.service_host,
                                                audio_route_text(before, devices ? &*devices : nullptr, rev));
  util::trace_ignored(log, app.platform.shell.evaluate_script(label, script, platform::ScriptCause::program),
                      "the audio route of " + label);
}

namespace {

app::CommandAnswer get_audio_devices(app::App& app, PortalAudio& audio, const nlohmann::json& args) {
  auto devices = list_audio_devices(app);
  // Passes are only started here, so the answer does not wait for the pages. A failed listing does
  // not fail the command either: it answers with `devices` null and the saved choices.
  if (args.at("resync").get<bool>()) audio.resync_webview_audio(app);
  const AudioSelection selection = audio_selection(app);
  // Keys in byte order are the view's own order.
  return nlohmann::json{{"audio_input", endpoint_json(selection.input)},
                        {"audio_output", endpoint_json(selection.output)},
                        {"devices", devices ? audio_devices_json(*devices) : nlohmann::json(nullptr)}};
}

app::CommandAnswer set_audio_device(app::App& app, PortalAudio& audio, const nlohmann::json& args) {
  // Any value other than "input" selects the output.
  const AudioDirection direction =
      args.at("direction") == "input" ? AudioDirection::input : AudioDirection::output;
  std::optional<app::AudioEndpoint> choice;
  // An id that is not a string, such as null, leaves `choice` empty, and saving that returns the
  // direction to the system's default device.
  if (const auto& id = args.at("id"); id.is_string()) {
    // The listing waits on the blocking pool, so it is done before the Shared lock is taken.
    auto devices = list_audio_devices(app);
    if (!devices) return std::unexpected(devices.error());
    // The name can be left empty because resolving looks only at the id. What gets saved is the
    // listed endpoint, and a device whose name is shared is refused as missing.
    choice = resolve_audio_endpoint(app::AudioEndpoint{id.get<std::string>(), {}}, &*devices, direction);
    if (!choice) return std::unexpected(std::string("audio_device_missing"));
  }
  {
    // The lock's scope ends before the resync and the observer call, as each pass takes the same
    // lock to read the selection. A failed change returns first, so neither pages nor observer
    // hear of a choice that was not stored.
    auto s = app.shared.lock();
    auto changed = app::change_settings(app, *s, [&](app::AppSettings& a) {
      (direction == AudioDirection::input ? a.audio_input : a.audio_output) = choice;
    });
    if (!changed) return std::unexpected(changed.error());
  }
  audio.resync_webview_audio(app);
  app.observer.state_changed(app);
  return nullptr;
}

}  // namespace

// Both handlers keep a reference to `audio`, which must outlive `bodies`.
void add_audio_commands(app::CommandBodies& bodies, PortalAudio& audio) {
  bodies.add("get_audio_devices", [&audio](app::App& a, const nlohmann::json& args, const app::Caller&) {
    return get_audio_devices(a, audio, args);
  });
  bodies.add("set_audio_device", [&audio](app::App& a, const nlohmann::json& args, const app::Caller&) {
    return set_audio_device(a, audio, args);
  });
}

}  // namespace korvane::desktop

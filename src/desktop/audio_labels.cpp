/*
 * Runs a loop that gives the audio sessions of the program and its web engine processes a common
 * name and icon. Callbacks from the audio system only queue a bool in `AudioNotices`; the loop
 * does the work. False asks for another labelling pass over the open session managers, while true
 * also reopens the managers and has the portal pages routed again. Which sessions belong to the
 * program is decided by walking up the process tree and checking start times.
 */
#include "desktop/audio_labels.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "app/app.h"
#include "desktop/audio_route.h"
#include "platform/audio.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "util/log.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("audio_labels");
// Folds the burst of notifications one plugged device makes into one pass.
constexpr auto coalescing = std::chrono::milliseconds(80);

using Kind = platform::EndpointEvent::Kind;

// No value means the event is ignored. False is never returned: that message comes from the
// session managers' callbacks.
std::optional<bool> message_for(Kind kind) {
  switch (kind) {
    case Kind::added:
    case Kind::removed:
    case Kind::state_changed:
    case Kind::friendly_name_changed:
      return true;
    case Kind::other_property_changed:
    case Kind::default_changed:
      return std::nullopt;
  }
  return std::nullopt;
}

using Managers = std::vector<std::unique_ptr<platform::AudioSessionManager>>;

// One failed listing gives up the whole set, including managers already opened for the other flow,
// whereas a single endpoint that cannot be opened is just left out. The callbacks refer to
// `notices`, so it must outlive the result.
Managers open_managers(platform::Audio& audio, AudioNotices& notices) {
  Managers managers;
  for (auto flow : {platform::AudioFlow::capture, platform::AudioFlow::render}) {
    auto endpoints = audio.active_endpoints(flow);
    if (!endpoints) {
      // No managers until the next rescan.
      log.debug("audio sessions: " + endpoints.error().message);
      return {};
    }
    for (const auto& endpoint : *endpoints) {
      auto manager = audio.open_session_manager(endpoint.id, [&notices] { notices.push(false); });
      if (manager) managers.push_back(std::move(*manager));
    }
  }
  return managers;
}

WebviewProcessMap webview_processes(platform::Processes& processes) {
  WebviewProcessMap map;
  auto snapshot = processes.snapshot();
  // With an empty map no parent can be followed, so that pass labels only sessions of the
  // program's own process.
  if (!snapshot) return map;
  for (const auto& p : *snapshot)
    if (is_webview_process_name(p.image_path.filename().string())) map[p.pid] = p.parent_pid;
  return map;
}

void label_sessions(app::App& app, const Managers& managers, const std::string& icon_path) {
  auto& processes = app.platform.processes;
  const WebviewProcessMap webview = webview_processes(processes);
  const uint32_t own = processes.current_pid();
  const StartTimeProbe started = [&processes](uint32_t pid) -> std::optional<uint64_t> {
    auto t = processes.start_time(pid);
    return t ? std::optional<uint64_t>(*t) : std::nullopt;
  };
  for (const auto& manager : managers) {
    auto sessions = manager->sessions();
    if (!sessions) continue;
    for (const auto& s : *sessions) {
      if (s.expired || s.system_sounds || !s.process_id || *s.process_id == 0) continue;
      if (!descends_from_program(*s.process_id, own, webview, started)) continue;
      // Name and icon are each written only when they differ, so repeated passes leave labelled
      // sessions untouched.
      if (s.display_name != audio_session_name)
        util::trace_ignored(log, manager->set_display_name(s.id, audio_session_name), "a session's name");
      if (s.icon_path != icon_path)
        util::trace_ignored(log, manager->set_icon_path(s.id, icon_path), "a session's icon");
    }
  }
}

}  // namespace

bool is_webview_process_name(std::string_view name) {
  return name == "WebKitWebProcess" || name == "WebKitNetworkProcess" || name == "WebKitGPUProcess" ||
         name == "bwrap";
}

bool descends_from_program(uint32_t pid, uint32_t own_pid, const WebviewProcessMap& webview,
                           const StartTimeProbe& started) {
  std::vector<uint32_t> chain;
  if (pid == own_pid) {
    chain.push_back(pid);
  } else {
    uint32_t current = pid;
    while (true) {
      // The length limit bounds the walk and the search for `current` catches a loop of parents.
      // The program's own id is added after this test, so a chain can hold 16 web processes plus
      // the program.
      if (current == 0 || chain.size() >= max_descent_links ||
          std::find(chain.begin(), chain.end(), current) != chain.end())
        return false;
      chain.push_back(current);
      auto it = webview.find(current);
      // One ancestor that is not a web engine process ends the walk, even if the program stands
      // further up.
      if (it == webview.end()) return false;
      current = it->second;
      if (current == own_pid) {
        chain.push_back(current);
        break;
      }
    }
  }
  // A reused id shows as a process younger than the one it would have started.
  std::optional<uint64_t> below;
  // Goes from the stream's process up to the program. With own id 100, process 200 under 150 under
  // 100 gives the chain 200, 150, 100; start times 30, 20, 10 pass, but 30, 40, 10 fail, since 150
  // would be younger than its child. Equal times pass, and an unreadable one fails.
  for (uint32_t id : chain) {
    auto start = started(id);
    if (!start || (below && *start > *below)) return false;
    below = start;
  }
  return true;
}

void AudioNotices::push(bool device_change) {
  {
    std::lock_guard held(mutex_);
    queue_.push_back(device_change);
  }
  cv_.notify_one();
}

std::optional<bool> AudioNotices::wait(std::stop_token stop) {
  std::unique_lock held(mutex_);
  // Returns the predicate's final value, so a message already queued is still handed out after a
  // stop request; only an empty queue then gives nullopt.
  if (!cv_.wait(held, stop, [&] { return !queue_.empty(); })) return std::nullopt;
  bool first = queue_.front();
  queue_.pop_front();
  return first;
}

bool AudioNotices::drain() {
  std::lock_guard held(mutex_);
  // A device change anywhere in the queue must survive the clearing, or the rescan it asks for
  // would be lost.
  bool device_change = std::find(queue_.begin(), queue_.end(), true) != queue_.end();
  queue_.clear();
  return device_change;
}

void label_webview_audio_sessions(app::App& app, PortalAudio& audio) {
  auto executable = app.platform.shell.executable_path();
  if (!executable) return;
  const std::string icon_path = executable->string();
  auto& sound = app.platform.audio;
  // Declared first, so that it outlives every registration that reaches it.
  AudioNotices notices;
  auto watch = sound.watch_endpoints([&notices](const platform::EndpointEvent& event) {
    if (auto message = message_for(event.kind)) notices.push(*message);
  });
  if (!watch) {
    log.debug("audio devices: " + watch.error().message);
    return;
  }
  Managers managers;
  bool rescan = true;
  bool first = true;
  while (true) {
    if (rescan) {
      // The old managers go before new ones are opened, so the two sets never coexist.
      managers.clear();
      managers = open_managers(sound, notices);
      // Nothing has changed yet on the first pass, so pages are routed again only from the second
      // rescan on.
      if (!first) audio.resync_webview_audio(app);
      first = false;
    }
    label_sessions(app, managers, icon_path);
    auto message = notices.wait(app.quit.get_token());
    if (!message) break;
    if (!app.sleep_for(coalescing)) break;
    const bool more = notices.drain();
    // If a session notice (false) is followed within the 80 ms by a device change (true), this
    // gives true and one pass serves both. Messages that arrive after the drain start the next
    // pass.
    rescan = *message || more;
  }
}

}  // namespace korvane::desktop

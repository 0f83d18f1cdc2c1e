#pragma once
// The thread "audio-labels": it keeps the sound of the program's web processes labelled as the
// program's, and after every change of the audio devices has every portal page routed again.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

class PortalAudio;

inline constexpr char audio_session_name[] = "Korvane";
// The processes of the web engine that may stand between a stream's process and the program:
// the web, network and GPU processes, and the sandbox launcher that starts them.
bool is_webview_process_name(std::string_view file_name);
// A stream's chain of parents longer than this is not ours.
inline constexpr size_t max_descent_links = 16;

// pid -> parent pid of every web engine process running now.
using WebviewProcessMap = std::map<uint32_t, uint32_t>;
// The start time of a process that runs now; nullopt when it has ended or cannot be read.
using StartTimeProbe = std::function<std::optional<uint64_t>(uint32_t pid)>;

// Whether `pid` is the program or runs below it through web engine processes only, each still
// running and started no later than the process below it.
bool descends_from_program(uint32_t pid, uint32_t own_pid, const WebviewProcessMap& webview,
                           const StartTimeProbe& started);

// What the system's notifications leave for the thread: one message each, true for a change of
// the devices. Closed when the program quits. Any thread; push never blocks for long.
class AudioNotices {
 public:
  void push(bool device_change);
  // Waits for the first message; nullopt once `stop` is requested.
  std::optional<bool> wait(std::stop_token stop);
  // True when any message queued now is a device change; takes them all.
  bool drain();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<bool> queue_;
};

// The body of "audio-labels": returns when the program quits (or at once when the device
// notifications cannot be had).
void label_webview_audio_sessions(app::App& app, PortalAudio& audio);

}  // namespace korvane::desktop

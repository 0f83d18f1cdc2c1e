// ctest-label: gui
// Sound from the web engine on a private PulseAudio server: a page that plays shows as a stream
// named "Korvane" whose process descends from this program through the engine's processes, and
// a stream of another program does not; media elements have per-element output selection.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/audio_labels.h"
#include "platform/linux/linux_processes.h"
#include "shell_test_support.h"
#include "sound_server.h"

namespace {

using namespace shell_test;
using korvane::testing::PrivateSoundServer;

// A tone through the page's audio graph, from the first click on.
constexpr char player_script[] = R"JS(
(() => {
  const sink = typeof document.createElement('audio').setSinkId;
  // The engine lets a page play only after the user touched it.
  document.addEventListener('click', () => {
    const context = new AudioContext();
    const tone = context.createOscillator();
    tone.connect(context.destination);
    tone.start();
    context.resume().then(() => { document.title = context.state === 'running' ? 'playing setSinkId=' + sink : 'failed ' + context.state; },
                          (e) => { document.title = 'failed ' + e.name; });
  });
  document.title = 'ready';
})();
)JS";

std::vector<korvane::platform::AudioSessionInfo> sessions_on(korvane::platform::Audio& audio,
                                                             korvane::platform::AudioSessionManager& m,
                                                             size_t at_least) {
  (void)audio;
  std::vector<korvane::platform::AudioSessionInfo> out;
  for (int i = 0; i < 400; ++i) {
    auto listed = m.sessions();
    if (listed && listed->size() >= at_least) return *listed;
    std::this_thread::sleep_for(25ms);
  }
  return out;
}

TEST(WebAudio, APlayingPageIsAStreamOfTheProgramNamedKorvane) {
  ASSERT_TRUE(private_folders);
  PrivateSoundServer server;
  korvane::platform::linux_layer::PulseAudio audio;
  auto manager = audio.open_session_manager("spk", [] {});
  ASSERT_TRUE(manager);

  korvane::platform::linux_layer::give_child_streams_icon("korvane-desktop");
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  TestPage page;
  page.with_policy = false;
  page.body = std::string("<!doctype html><title>start</title><script>") + player_script + "</script>";
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.product_name = "Korvane";
  config.windows = {local_window(rec, "chat", "/play.html")};
  config.page_server = page_server({{"/play.html", page}});
  ASSERT_TRUE(shell->build(std::move(config)));

  std::vector<korvane::platform::AudioSessionInfo> sessions;
  std::string title;
  const int code = run_with_driver(*shell, rec, [&] {
    if (rec.wait_title("chat", "ready").empty()) return;
    for (int i = 0; i < 20 && title.empty(); ++i) {
      for (auto id : x_windows_named("Korvane test chat", true))
        command_output("xdotool mousemove --window " + std::to_string(id) + " 100 100 click 1");
      title = rec.wait_title("chat", "playing", 1s);
    }
    if (title.empty()) title = rec.wait_title("chat", "failed", 1s);
    if (title.starts_with("playing")) sessions = sessions_on(audio, **manager, 1);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(title.starts_with("playing")) << title;
  EXPECT_EQ(title, "playing setSinkId=function");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].display_name, "Korvane");
  EXPECT_EQ(sessions[0].icon_path, "korvane-desktop");
  ASSERT_TRUE(sessions[0].process_id);

  korvane::platform::LinuxProcesses processes;
  korvane::desktop::WebviewProcessMap webview;
  auto snapshot = processes.snapshot();
  ASSERT_TRUE(snapshot);
  for (const auto& p : *snapshot)
    if (korvane::desktop::is_webview_process_name(p.image_path.filename().string()))
      webview[p.pid] = p.parent_pid;
  auto started = [&](uint32_t pid) -> std::optional<uint64_t> {
    auto t = processes.start_time(pid);
    return t ? std::optional<uint64_t>(*t) : std::nullopt;
  };
  // The web process runs in the engine's sandbox, a process namespace of its own, so the stream
  // carries its id there: it is one of our web processes whose innermost id is that one.
  const uint32_t stream_pid = *sessions[0].process_id;
  size_t ours = 0;
  for (const auto& [pid, parent] : webview) {
    if (!korvane::desktop::descends_from_program(pid, processes.current_pid(), webview, started)) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("NSpid:") && line.ends_with("\t" + std::to_string(stream_pid)) &&
          std::filesystem::path(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"))
                  .filename() == "WebKitWebProcess")
        ++ours;
  }
  EXPECT_GE(ours, 1u);
  // Another program's stream does not descend from us.
  pid_t player = fork();
  if (player == 0) {
    execlp("sh", "sh", "-c", "head -c 4000000 /dev/zero | pacat --device=spk --client-name=Player", nullptr);
    _exit(127);
  }
  std::optional<uint32_t> other;
  for (int i = 0; i < 200 && !other; ++i) {
    std::this_thread::sleep_for(25ms);
    if (auto listed = (*manager)->sessions())
      for (const auto& s : *listed)
        if (s.display_name == "Player") other = s.process_id;
  }
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
  ASSERT_TRUE(other);
  EXPECT_FALSE(korvane::desktop::descends_from_program(*other, processes.current_pid(), webview, started));
}

}  // namespace

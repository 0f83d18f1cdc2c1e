// ctest-label: gui
// Sound from the web engine on a private PulseAudio server: a page that plays shows as a stream
// named "Korvane" whose process descends from this program through the engine's processes, and
// a stream of another program does not; media elements have per-element output selection.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "desktop/audio_labels.h"
#include "desktop/audio_route.h"
#include "platform/linux/linux_processes.h"
#include "shell_test_support.h"
#include "sound_server.h"
#include "test_service.h"

namespace {

using namespace shell_test;
using korvane::testing::PrivateSoundServer;
using korvane::testing::TestService;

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

// A looping tone in an audio element, played from the first click on. The title tells what the
// element plays on once it plays, or the notice the audio script showed instead.
constexpr char element_player[] = R"JS(<audio id="player" loop></audio><script>
(() => {
  const rate = 8000, count = rate * 2;
  const wav = new DataView(new ArrayBuffer(44 + count * 2));
  const text = (at, s) => [...s].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF'); wav.setUint32(4, 36 + count * 2, true); text(8, 'WAVEfmt ');
  wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 1, true);
  wav.setUint32(24, rate, true); wav.setUint32(28, rate * 2, true); wav.setUint16(32, 2, true);
  wav.setUint16(34, 16, true); text(36, 'data'); wav.setUint32(40, count * 2, true);
  for (let i = 0; i < count; ++i) wav.setInt16(44 + i * 2, Math.round(6000 * Math.sin(2 * Math.PI * 440 * i / rate)), true);
  const player = document.getElementById('player');
  player.src = URL.createObjectURL(new Blob([wav.buffer], { type: 'audio/wav' }));
  player.addEventListener('playing', async () => {
    const outputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audiooutput');
    const sink = outputs.find((d) => d.deviceId === player.sinkId);
    document.title = 'playing on ' + (player.sinkId === '' ? '(default)' : sink ? sink.label : '?') +
        ' of ' + JSON.stringify(outputs.map((d) => d.label));
  });
  new MutationObserver(() => {
    const notice = document.querySelector('[role=status]');
    if (notice) document.title = 'notice ' + notice.textContent;
  }).observe(document.body, { childList: true });
  document.addEventListener('click', () => player.play().catch((e) => { document.title = 'failed ' + e.name; }));
  document.title = 'ready';
})();
</script>)JS";

// The streams of the sound server as "sink:corked" ("spk:no" plays on spk), sinks by name.
std::vector<std::string> streams_by_sink() {
  std::map<std::string, std::string> sink_names;  // index -> name
  std::istringstream sinks(command_output("pactl list short sinks"));
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) sink_names[index] = name;
  }
  std::vector<std::string> out;
  std::istringstream streams(command_output("pactl list sink-inputs"));
  for (std::string line; std::getline(streams, line);) {
    if (auto at = line.find("Sink: "); at != std::string::npos)
      out.push_back(sink_names[line.substr(at + 6)]);
    if (auto at = line.find("Corked: "); at != std::string::npos && !out.empty())
      out.back() += ":" + line.substr(at + 8);
  }
  return out;
}

// What the engine here does with output selection, through the real audio script. It has
// setSinkId, but with the features the program turns on it lists no speakers to a page unless a
// microphone of the same device goes with them, which a null sink never has: a route that names
// one can only end in the missing-output notice, with the player paused, never on another
// device. (With speakers listed, setSinkId takes the id but the engine's stream stays on the
// default sink: nothing here checks switching, as the engine does not switch.)
TEST(WebAudio, ANamedOutputTheEngineDoesNotListPausesThePlayerWithTheNotice) {
  ASSERT_TRUE(private_folders);
  PrivateSoundServer server;
  ASSERT_EQ(server.run("pactl load-module module-null-sink sink_name=second "
                       "sink_properties=device.description=Headphones"),
            0);
  TestService service(
      {.hosts = {"korvane.test"},
       .config = {{"portal", {{"/portal/play", {{"title", "start"}, {"body", element_player}}}}}}});
  ASSERT_TRUE(service.running());
  service.set_hook_environment({"korvane.test"});
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  auto chat = remote_window(rec, "chat", "https://korvane.test/portal/play");
  chat.init_scripts = {korvane::desktop::audio_page_script(service.origin())};
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.portal_origin = service.origin();
  config.windows = {chat};
  config.page_server = page_server({});
  ASSERT_TRUE(shell->build(std::move(config)));

  auto route = [&](const char* text) {
    run_js(*shell, "chat", korvane::desktop::audio_route_script(service.origin(), text));
  };
  auto streams_become = [&](const std::vector<std::string>& want) {
    std::vector<std::string> seen;
    for (int i = 0; i < 100 && seen != want; ++i) {
      std::this_thread::sleep_for(50ms);
      seen = streams_by_sink();
    }
    return seen;
  };
  std::string played, refused;
  std::vector<std::string> playing, paused;
  const int code = run_with_driver(*shell, rec, [&] {
    if (rec.wait_title("chat", "ready").empty()) return;
    // The default device: the script leaves the player alone.
    route(R"({"input":null,"output":null,"rev":0})");
    for (int i = 0; i < 20 && played.empty(); ++i) {
      for (auto id : x_windows_named("Korvane test chat", true))
        command_output("xdotool mousemove --window " + std::to_string(id) + " 100 100 click 1");
      played = rec.wait_title("chat", "playing", 1s);
    }
    if (played.empty()) return;
    playing = streams_become({"spk:no"});
    // The next play under a route naming the second sink.
    route(R"({"input":null,"output":"Headphones","rev":1})");
    run_js(*shell, "chat", "const p = document.getElementById('player'); p.pause(); p.play();");
    refused = rec.wait_title("chat", "notice");
    paused = streams_become({"spk:yes"});
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(played, "playing on (default) of []");
  EXPECT_EQ(playing, std::vector<std::string>{"spk:no"});
  EXPECT_EQ(
      refused,
      "notice Selected output unavailable. Check your device and microphone permission, or choose System "
      "default in Korvane Settings.");
  EXPECT_EQ(paused, std::vector<std::string>{"spk:yes"});
}

}  // namespace

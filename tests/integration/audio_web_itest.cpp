// ctest-label: gui
// Sound from the web engine on a private PulseAudio server: a page that plays shows as a stream
// named "Korvane" whose process descends from this program through the engine's processes, and
// a stream of another program does not; media elements have per-element output selection; and
// the audio script, in every frame, holds a same-origin frame's player as the top document's.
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

  korvane::platform::linux_layer::LinuxProcesses processes;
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

// A script that gives the element "player" of its document a looping two-second tone.
constexpr char tone_source[] = R"JS(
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
)JS";

// A looping tone in an audio element, played from the first click on. The title tells what the
// element plays on once it plays, or the notice the audio script showed instead.
const std::string element_player = std::string(R"JS(<audio id="player" loop></audio><script>
(() => {)JS") + tone_source + R"JS(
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

// A shell with the window "chat" on the service's /portal/play and the audio page script in
// every frame, as the program gives it; null (reported) when it cannot be built.
std::unique_ptr<LinuxShell> audio_chat_shell(Recorder& rec, const TestService& service) {
  auto shell = make_shell();
  if (!shell) return nullptr;
  auto chat = remote_window(rec, "chat", "https://korvane.test/portal/play");
  chat.frame_scripts = {korvane::desktop::audio_page_script(service.origin())};
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.portal_origin = service.origin();
  config.windows = {chat};
  config.page_server = page_server({});
  auto built = shell->build(std::move(config));
  if (!built) {
    ADD_FAILURE() << built.error().message;
    return nullptr;
  }
  return shell;
}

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
  Recorder rec;
  auto shell = audio_chat_shell(rec, service);
  ASSERT_TRUE(shell);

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

// A player that plays on a click in its document and reports through the top document's title,
// prefixed with `who`: "playing" once it plays, or the notice shown in its own document (the
// element the audio script shows it in), with whether the player is paused.
std::string reporting_player(const std::string& who) {
  return std::string(R"JS(<audio id="player" loop></audio><script>
(() => {)JS") +
         tone_source + "  const who = '" + who + R"JS(';
  const report = (what) => { window.top.document.title = who + ' ' + what; };
  player.addEventListener('playing', () => report('playing'));
  new MutationObserver(() => {
    const notice = document.querySelector('[role=status]');
    if (notice) report('notice paused=' + player.paused + ' ' + notice.textContent);
  }).observe(document.body, { childList: true });
  document.addEventListener('click', () => player.play().catch((e) => report('failed ' + e.name)));
})();
</script>)JS";
}

// A portal page with a same-origin frame over its upper half, each with its own player. The audio
// script goes into every frame: with a chosen output the page cannot find, the frame's player is
// held and the notice shows in the frame, just as the top document's player and notice.
TEST(WebAudio, AMissingOutputHoldsAFramesPlayerWithTheNoticeAsTheTopDocuments) {
  ASSERT_TRUE(private_folders);
  PrivateSoundServer server;
  const std::string top_page = R"(<iframe id="frame" src="/portal/frame"
      style="position:fixed;left:0;top:0;width:100%;height:300px;border:0"></iframe>)" +
                               reporting_player("top") +
                               R"(<script>document.getElementById('frame').addEventListener('load', () => {
      document.title = 'ready'; });</script>)";
  TestService service(
      {.hosts = {"korvane.test"},
       .config = {{"portal",
                   {{"/portal/play", {{"title", "start"}, {"body", top_page}}},
                    {"/portal/frame", {{"title", "frame"}, {"body", reporting_player("frame")}}}}}}});
  ASSERT_TRUE(service.running());
  service.set_hook_environment({"korvane.test"});
  Recorder rec;
  auto shell = audio_chat_shell(rec, service);
  ASSERT_TRUE(shell);

  // A click at a point of the window, again until the page reports something with the prefix.
  auto click_until = [&](int x, int y, const std::string& prefix) {
    std::string seen;
    for (int i = 0; i < 20 && seen.empty(); ++i) {
      for (auto id : x_windows_named("Korvane test chat", true))
        command_output("xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                       std::to_string(y) + " click 1");
      seen = rec.wait_title("chat", prefix, 1s);
    }
    return seen;
  };
  std::string in_frame, in_top;
  const int code = run_with_driver(*shell, rec, [&] {
    if (rec.wait_title("chat", "ready").empty()) return;
    run_js(*shell, "chat",
           korvane::desktop::audio_route_script(service.origin(),
                                                R"({"input":null,"output":"Unplugged Speakers","rev":0})"));
    // The player may start before the script's pause takes: the notice is what counts.
    in_frame = click_until(100, 100, "frame notice");
    in_top = click_until(100, 450, "top notice");
  });
  EXPECT_EQ(code, 0);
  const std::string held = "notice paused=true ";
  ASSERT_TRUE(in_frame.starts_with("frame " + held)) << in_frame;
  ASSERT_TRUE(in_top.starts_with("top " + held)) << in_top;
  const std::string frame_notice = in_frame.substr(std::string("frame " + held).size());
  EXPECT_FALSE(frame_notice.empty());
  EXPECT_EQ(frame_notice, in_top.substr(std::string("top " + held).size()));
}

}  // namespace

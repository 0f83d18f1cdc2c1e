// Audio devices and routing on the in-memory audio system: which chosen device resolves, the
// route each portal page is handed, and the two commands of the settings page.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "desktop/audio_route.h"
#include "test_app.h"

namespace korvane {
namespace {

using app::AudioEndpoint;
using desktop::AudioDevices;
using desktop::AudioDirection;
using platform::AudioFlow;

// One row of the resolve table. In `devices` the inputs come first and the outputs second; in an
// endpoint the id comes before the name.
struct ResolveCase {
  const char* what;
  AudioDevices devices;
  AudioEndpoint chosen;
  AudioDirection direction;
  // The endpoint as the list has it now, or nullopt when the choice fits no device or more than
  // one.
  std::optional<AudioEndpoint> expected;
};

TEST(ResolveAudioEndpoint, Table) {
  // The id alone finds the device, within the list of the asked direction. The answer carries the
  // listed name, so "USB Mic" comes back as "Desk Mic" after a rename. A device is still refused
  // when its id is listed twice or its normalised name is shared, even if the ids differ.
  const std::vector<ResolveCase> cases = {
      {"listed once with a unique name",
       {{{"m1", "USB Mic"}, {"m2", "Line In"}}, {}},
       {"m1", "USB Mic"},
       AudioDirection::input,
       AudioEndpoint{"m1", "USB Mic"}},
      {"renamed: by id, with the new name",
       {{{"m1", "Desk Mic"}}, {}},
       {"m1", "USB Mic"},
       AudioDirection::input,
       AudioEndpoint{"m1", "Desk Mic"}},
      {"a name shared but for case and a trailing blank",
       {{{"m1", "USB Mic"}, {"m2", "usb mic "}}, {}},
       {"m1", "USB Mic"},
       AudioDirection::input,
       std::nullopt},
      {"the other of the pair",
       {{{"m1", "USB Mic"}, {"m2", "usb mic "}}, {}},
       {"m2", "usb mic "},
       AudioDirection::input,
       std::nullopt},
      {"Unicode case and white space",
       {{{"m1", "\u00C9cho\u00A0"}, {"m2", "\u2003\u00E9CHO"}}, {}},
       {"m1", "x"},
       AudioDirection::input,
       std::nullopt},
      {"an id listed twice",
       {{{"m1", "A"}, {"m1", "B"}}, {}},
       {"m1", "A"},
       AudioDirection::input,
       std::nullopt},
      {"a render id sent as input",
       {{{"m1", "Mic"}}, {{"s1", "Speakers"}}},
       {"s1", ""},
       AudioDirection::input,
       std::nullopt},
      {"the render id as output",
       {{{"m1", "Mic"}}, {{"s1", "Speakers"}}},
       {"s1", ""},
       AudioDirection::output,
       AudioEndpoint{"s1", "Speakers"}},
      {"missing", {{{"m1", "Mic"}}, {}}, {"m9", "Mic"}, AudioDirection::input, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::resolve_audio_endpoint(c.chosen, &c.devices, c.direction), c.expected) << c.what;
  // Without a device list nothing resolves, however complete the choice looks.
  EXPECT_EQ(desktop::resolve_audio_endpoint({"m1", "Mic"}, nullptr, AudioDirection::input), std::nullopt);
}

TEST(NormalisedAudioName, TrimsAndLowerCasesByUnicode) {
  EXPECT_EQ(desktop::normalised_audio_name("\u3000 \u00C9CHO Stra\u00DFe\u2029"), "\u00E9cho stra\u00DFe");
  // One code point becomes two here, which a mapping from character to character could not
  // produce.
  EXPECT_EQ(desktop::normalised_audio_name("\u0130"), "i\u0307");  // full mapping, no locale
}

TEST(AudioRouteScript, ExactTextAroundTheRoute) {
  // The route is put in as it stands, without quoting, so it has to be valid JSON already. The
  // path test accepts /portal and /portal/x but not /portals, and `?.` skips the call on a page
  // that has no __KORVANE_AUDIO__.
  EXPECT_EQ(desktop::audio_route_script("https://korvane.test", R"({"input":null,"output":"","rev":3})"),
            "if(location.origin==='https://korvane.test' && /^\\/portal(\\/|$)/.test(location.pathname)) "
            "window.__KORVANE_AUDIO__?.configure({\"input\":null,\"output\":\"\",\"rev\":3});");
}

// The page script only acts on the service's pages, which it knows by the origin written in.
TEST(AudioPageScript, CarriesTheServiceOriginInPlaceOfItsMarker) {
  const std::string script = desktop::audio_page_script("https://korvane.test");
  ASSERT_FALSE(script.empty()) << "the script is not in the executable";
  EXPECT_EQ(script.find("@SERVICE_ORIGIN@"), std::string::npos);
  const std::string quoted = "'https://korvane.test'";
  // The search includes the quotes, so it finds the origin only as a complete string literal. The
  // second search starts one character further on and must find nothing.
  const size_t at = script.find(quoted);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(quoted, at + 1), std::string::npos) << "written in more than once";
}

// A test app with the audio commands registered and a fixed set of devices. Routing passes run in
// the background, so tests either wait for texts with routes() or let every pass end with
// finish().
struct AudioApp : test::TestApp {
  desktop::PortalAudio audio_routes;
  AudioApp() {
    desktop::add_audio_commands(app.commands, audio_routes);
    // Only the first two inputs can be offered: the third has no id, and the name of the fourth is
    // nothing but white space.
    audio.set_endpoints(
        AudioFlow::capture,
        {{"mic-1", "USB Mic"}, {"mic-2", "Headset Mic"}, {"", "No Id"}, {"mic-3", " \u00A0"}});
    audio.set_endpoints(AudioFlow::render, {{"spk-1", "Speakers"}});
  }
  // Lets every routing pass finish; none runs afterwards.
  void finish() { tasks.join(); }
  void open(const std::string& label, const std::string& url) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.content = platform::RemoteUrl{url};
    ASSERT_TRUE(shell.create_window(spec));
  }
  std::string portal(const std::string& rest = "") const {
    return "https://" + context.service_host + "/portal" + rest;
  }
  // The routes the window's page was handed, as the JSON inside the evaluated text.
  std::vector<nlohmann::json> routes(const std::string& label, size_t at_least) {
    // Passes run on other threads, so the texts are polled for up to five seconds of real time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      // The window is fetched again in each round, so texts evaluated since the last look are
      // seen.
      auto w = shell.window(label);
      std::vector<nlohmann::json> out;
      const std::string head = desktop::audio_route_script("https://" + context.service_host, "");
      // With an empty route the script ends in "configure();". Dropping the last two characters
      // leaves the text up to the opening bracket, which each routed script must begin with.
      const std::string prefix = head.substr(0, head.size() - 2);
      // The program's own: a route lets the page open no window.
      for (auto cause : w->evaluated_causes) EXPECT_EQ(cause, platform::ScriptCause::program);
      for (const auto& text : w->evaluated) {
        EXPECT_TRUE(text.starts_with(prefix) && text.ends_with(");")) << text;
        // What lies between the prefix and the closing ");" is the route. From
        // "...configure({"rev":0});" this parses {"rev":0}.
        out.push_back(nlohmann::json::parse(text.substr(prefix.size(), text.size() - prefix.size() - 2)));
      }
      // `at_least` is a minimum and the deadline can pass first, so the result may hold more or
      // fewer routes than asked for; callers check the size.
      if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Sets both choices in memory under the lock. It saves no file and starts no pass, so a test
  // sees only the effects of what it calls next.
  void choose(std::optional<AudioEndpoint> in, std::optional<AudioEndpoint> out) {
    auto s = shared.lock();
    s->settings.audio_input = std::move(in);
    s->settings.audio_output = std::move(out);
  }
};

TEST(AudioRouting, NothingChosenRoutesNullsWithoutListingDevices) {
  AudioApp t;
  t.open("chat", t.portal("/messages"));
  t.audio_routes.route(t.app, "chat");
  t.audio_routes.route(t.app, "chat");
  auto routes = t.routes("chat", 2);
  t.finish();
  ASSERT_EQ(routes.size(), 2u);
  // A set, because the two passes may reach the page in either order; each must still have its own
  // number.
  std::set<uint64_t> revs;
  for (const auto& r : routes) {
    // The first 30 characters end just before the rest of "rev", the only part that differs
    // between the two. nlohmann::json keeps its keys sorted, so the dump has a fixed order.
    EXPECT_EQ(r.dump().substr(0, 30), R"({"input":null,"output":null,"r)");
    revs.insert(r["rev"].get<uint64_t>());
  }
  EXPECT_EQ(revs, (std::set<uint64_t>{0, 1}));
  // With no device chosen in either direction there is nothing to resolve, so the audio system is
  // not asked.
  EXPECT_EQ(t.audio.count("active_endpoints"), 0u);
}

TEST(AudioRouting, ChosenDevicesRouteByCurrentNameOrEmpty) {
  AudioApp t;
  // The input is listed under a newer name and the output's id is gone, although its name matches
  // a listed device. The route then holds "USB Mic" and an empty string: null stands for no
  // choice, "" for a choice that did not resolve.
  t.choose(AudioEndpoint{"mic-1", "Old Mic Name"}, AudioEndpoint{"spk-gone", "Speakers"});
  t.open("viewer-7", t.portal("/media/view"));
  t.audio_routes.route(t.app, "viewer-7");
  auto routes = t.routes("viewer-7", 1);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].dump(), R"({"input":"USB Mic","output":"","rev":0})");
  // A list that cannot be read makes every chosen direction unresolvable.
  t.audio.fail_next("active_endpoints");
  // The chosen input resolved in the first pass, so its change to "" comes from the failed listing
  // alone.
  t.audio_routes.route(t.app, "viewer-7");
  routes = t.routes("viewer-7", 2);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].dump(), R"({"input":"","output":"","rev":1})");
}

TEST(AudioRouting, OnlyPortalPagesOfPortalWindowsAreRouted) {
  // Each window but viewer-1 misses one condition: chat shows another origin, agent is no portal
  // window although its page is, and the URL of ship cannot be read.
  AudioApp t;
  t.open("chat", "https://elsewhere.test/portal");
  t.open("viewer-1", t.portal());
  t.open("agent", t.portal());
  t.open("ship", t.portal("/ship"));
  t.shell.set_url_unavailable("ship", true);
  for (const char* label : {"chat", "viewer-1", "agent", "ship"}) t.audio_routes.route(t.app, label);
  EXPECT_EQ(t.routes("viewer-1", 1).size(), 1u);
  // Waits for all passes before the checks for empty windows; otherwise a late route could still
  // arrive after them.
  t.finish();
  EXPECT_TRUE(t.shell.window("chat")->evaluated.empty());
  EXPECT_TRUE(t.shell.window("agent")->evaluated.empty());
  EXPECT_TRUE(t.shell.window("ship")->evaluated.empty());
  // Only the pass that was started took a rev.
  EXPECT_EQ(t.audio_routes.next_rev(), 1u);
}

TEST(AudioRouting, APassWhoseSelectionChangedMeanwhileEvaluatesNothing) {
  AudioApp t;
  t.choose(AudioEndpoint{"mic-1", "USB Mic"}, std::nullopt);
  t.open("chat", t.portal());
  // The hook runs while the pass lists devices, after it has read the selection and before it
  // evaluates. The flag limits the change to the first listing, since the hook is called for each
  // one.
  bool changed = false;
  t.audio.on_active_endpoints([&](AudioFlow) {
    if (changed) return;
    changed = true;
    t.shared.lock()->settings.audio_input = AudioEndpoint{"mic-2", "Headset Mic"};
  });
  t.audio_routes.route(t.app, "chat");
  t.finish();
  EXPECT_TRUE(t.shell.window("chat")->evaluated.empty());
  // Shows that the pass did run and reach the listing; without this, a pass that never started
  // would also leave the window empty.
  EXPECT_GE(t.audio.count("active_endpoints"), 1u);
}

TEST(AudioCommands, GetAudioDevicesListsNamedEndpointsAndTheChoices) {
  AudioApp t;
  t.choose(AudioEndpoint{"mic-2", "Headset Mic"}, std::nullopt);
  auto view = t.call("get_audio_devices", {{"resync", false}});
  ASSERT_TRUE(view);
  // The input without an id and the one with a blank name are left out. The choices stand beside
  // the lists, with null for the system default.
  EXPECT_EQ(view->dump(),
            R"({"audio_input":{"id":"mic-2","name":"Headset Mic"},"audio_output":null,"devices":{"inputs":)"
            R"([{"id":"mic-1","name":"USB Mic"},{"id":"mic-2","name":"Headset Mic"}],"outputs":)"
            R"([{"id":"spk-1","name":"Speakers"}]}})");
  // When the listing fails, `devices` is null instead of two empty lists, and the saved choices
  // are still answered.
  t.audio.fail_next("active_endpoints");
  view = t.call("get_audio_devices", {{"resync", false}});
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["devices"].is_null());
  EXPECT_EQ((*view)["audio_input"]["id"], "mic-2");
}

TEST(AudioCommands, GetAudioDevicesWithResyncRoutesEveryPortalPage) {
  AudioApp t;
  t.open("chat", t.portal());
  t.open("viewer-2", t.portal("/reports/1"));
  // The resync flag alone starts the routing: the test never calls route() itself.
  ASSERT_TRUE(t.call("get_audio_devices", {{"resync", true}}));
  EXPECT_EQ(t.routes("chat", 1).size(), 1u);
  EXPECT_EQ(t.routes("viewer-2", 1).size(), 1u);
}

TEST(AudioCommands, SetAudioDeviceSavesTheListedDeviceAndRoutesAgain) {
  AudioApp t;
  t.open("chat", t.portal());
  // The page sends only the id; the name that is saved comes from the device list.
  ASSERT_TRUE(t.call("set_audio_device", {{"direction", "output"}, {"id", "spk-1"}}));
  EXPECT_EQ(t.shared.lock()->settings.audio_output, (AudioEndpoint{"spk-1", "Speakers"}));
  EXPECT_NE(test::read_file(t.data() / "desktop-app.json")
                .find(R"("audio_output":{"id":"spk-1","name":"Speakers"})"),
            std::string::npos);
  // The command starts this pass by itself. The input was never chosen, so it stays null.
  auto routes = t.routes("chat", 1);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["output"], "Speakers");
  EXPECT_EQ(routes[0]["input"], nullptr);
}

TEST(AudioCommands, NullChoosesTheDefaultWithoutListingEvenWhenTheListFails) {
  AudioApp t;
  t.choose(AudioEndpoint{"mic-1", "USB Mic"}, std::nullopt);
  // Ten armed failures would make a listing fail if one were tried. The count of 0 below shows
  // that none was.
  t.audio.fail_next("active_endpoints", 10);
  ASSERT_TRUE(t.call("set_audio_device", {{"direction", "input"}, {"id", nullptr}}));
  EXPECT_EQ(t.shared.lock()->settings.audio_input, std::nullopt);
  EXPECT_EQ(t.audio.count("active_endpoints"), 0u);
}

TEST(AudioCommands, EveryErrorLeavesTheSettingsAsTheyWere) {
  struct Case {
    const char* what;
    nlohmann::json args;
    // Runs after a valid choice is set and before the command, to bring about the row's failure.
    std::function<void(AudioApp&)> arrange;
    std::string error;
  };
  // The rows cover the three errors: a device that does not resolve, a list that cannot be read,
  // and a save that fails because a plain file stands in the place of the data folder.
  const std::vector<Case> cases = {
      {"a render id as input",
       {{"direction", "input"}, {"id", "spk-1"}},
       [](AudioApp&) {},
       "audio_device_missing"},
      {"a blank-named device",
       {{"direction", "input"}, {"id", "mic-3"}},
       [](AudioApp&) {},
       "audio_device_missing"},
      {"a shared name",
       {{"direction", "input"}, {"id", "mic-1"}},
       [](AudioApp& t) {
         // Both names normalise to "usb mic", so mic-1 is refused although its id is listed once.
         t.audio.set_endpoints(AudioFlow::capture, {{"mic-1", "USB Mic"}, {"mic-9", "usb mic "}});
       },
       "audio_device_missing"},
      {"the list cannot be read",
       {{"direction", "output"}, {"id", "spk-1"}},
       [](AudioApp& t) { t.audio.fail_next("active_endpoints"); },
       "audio_devices_unavailable"},
      {"the file cannot be written",
       {{"direction", "output"}, {"id", "spk-1"}},
       [](AudioApp& t) { test::write_file(t.data(), "not a folder"); },
       "settings_unavailable"},
  };
  for (const auto& c : cases) {
    AudioApp t;
    t.choose(AudioEndpoint{"mic-2", "Headset Mic"}, std::nullopt);
    // Copies the settings; the lock is a temporary that ends with this statement, so the command
    // below can take it.
    const app::AppSettings before = t.shared.lock()->settings;
    c.arrange(t);
    auto answer = t.call("set_audio_device", c.args);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
    // This matters most for the failed save: a choice that did not reach the file must not stay in
    // memory either.
    EXPECT_EQ(t.shared.lock()->settings, before) << c.what;
  }
}

TEST(AudioCommands, OnlyTheSettingsPageMayCall) {
  AudioApp t;
  // The settings page succeeds with the same arguments in the test of the null choice, so the
  // refusal here comes from the calling window and page alone.
  auto answer = t.call("set_audio_device", {{"direction", "input"}, {"id", nullptr}}, "chat",
                       std::string("https://" + t.context.service_host + "/portal"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "settings_only");
}

}  // namespace
}  // namespace korvane

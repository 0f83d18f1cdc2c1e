// ctest-label: gui
// New windows that pages ask for, with the real engine: only the application's handler opens
// one, only for a user's gesture, and what opens never gets the bridge.
#include <string>
#include <vector>

#include "shell_test_support.h"

namespace {

using namespace shell_test;

// What a popup finds of the bridge, as its title: "popup:" + the global's type + the message
// channel's type + what became of a call through whichever of the two it has.
constexpr const char* popup_probe =
    "var b = window.__KORVANE_BRIDGE__;"
    "var ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;"
    "function tell(r) { document.title = 'popup:' + typeof b + ':' + typeof ch + ':' + r; }"
    "if (b) b.core.invoke('echo', {}).then(function () { tell('answered'); }, function () { "
    "tell('rejected'); });"
    "else if (ch) ch.postMessage('{\"token\":\"guess\",\"name\":\"echo\"}').then(function () { "
    "tell('answered'); },"
    "  function () { tell('rejected'); });"
    "else tell('none');";

class Popups : public ::testing::Test {
 protected:
  void SetUp() override { fresh_shell(); }

  // A new shell whose invoke handler records every call that reaches it.
  void fresh_shell() {
    shell.reset();
    rec.update([](Seen& s) { s = Seen{}; });
    shell = make_shell();
    ASSERT_TRUE(shell);
    shell->register_invoke_handler([this](kp::InvokeCall& call) {
      rec.update([&](Seen& s) { s.invokes.push_back({call.name, call.args, call.label, call.url, true}); });
      call.responder.resolve(call.args);
      return true;
    });
  }

  void build(kp::WindowSpec window) {
    TestPage popup = html_page("Popup", "/probe.js");
    build_shell(*shell, {std::move(window)},
                {{"/index.html", html_page("Opener")},
                 {"/popup.html", popup},
                 {"/probe.js", script_file(popup_probe)}});
  }

  // The handler that lets every new window open, and records what it was asked.
  kp::WindowHandlers allowing(const std::string& label) {
    kp::WindowHandlers h = recording_handlers(rec, label);
    h.on_new_window = [this](const std::string& url) {
      rec.update([&](Seen& s) { s.new_windows.push_back(url); });
      return kp::NewWindowAnswer::allow;
    };
    return h;
  }

  bool loaded(const std::string& url_part) {
    return rec.wait([&](const Seen& s) { return s.finished_loading(url_part); });
  }

  Recorder rec;
  std::unique_ptr<LinuxShell> shell;
};

TEST_F(Popups, WithoutTheApplicationsHandlerNoWindowOpens) {
  build(local_window(rec, "settings", "/index.html", false));
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    // Both ways run as a gesture here (scripts the shell evaluates count as one).
    run_js(*shell, "settings", "var w = window.open('/popup.html'); document.title = 'opened:' + !!w;");
    EXPECT_EQ(rec.wait_title("settings", "opened:"), "opened:false");
    run_js(*shell, "settings",
           "var a = document.createElement('a'); a.href = '/popup.html'; a.target = '_blank';"
           " document.body.appendChild(a); a.click(); document.title = 'clicked';");
    EXPECT_EQ(rec.wait_title("settings", "clicked"), "clicked");
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(x_windows_named("Popup", false).empty());
    EXPECT_TRUE(x_windows_named("popup:.*", false).empty());
  });
  EXPECT_TRUE(rec.snapshot().invokes.empty());
}

TEST_F(Popups, APopupNeverGetsTheBridge) {
  LoopbackServer remote(Routes{
      {"/portal", {"<!doctype html><title>portal</title>"}},
      {"/popup", {std::string("<!doctype html><title>Popup</title><script>") + popup_probe + "</script>"}}});
  struct Case {
    std::string label;
    std::string opener_url;
    std::string popup_url;
  };
  const std::vector<Case> cases = {
      {"settings", "korvane://localhost/index.html", "/popup.html"},
      {"chat", remote.origin() + "/portal", remote.origin() + "/popup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fresh_shell();
    kp::WindowSpec spec = c.label == "chat" ? remote_window(rec, c.label, c.opener_url, false)
                                            : local_window(rec, c.label, "/index.html", false);
    spec.handlers = allowing(c.label);
    build(std::move(spec));
    run_with_driver(*shell, rec, [&] {
      ASSERT_TRUE(loaded(c.opener_url));
      run_js(*shell, c.label, "window.open('" + c.popup_url + "');");
      std::vector<unsigned long> popups;
      EXPECT_TRUE(wait_for([&] { return !(popups = x_windows_named("popup:.*", true)).empty(); }));
      ASSERT_EQ(popups.size(), 1u);
      EXPECT_EQ(command_output("xdotool getwindowname " + std::to_string(popups[0])),
                "popup:undefined:undefined:none");
    });
    EXPECT_EQ(rec.snapshot().new_windows.size(), 1u);
    EXPECT_TRUE(rec.snapshot().invokes.empty());
  }
}

// The engine runs every script the program evaluates as a gesture: only one run for the user's
// input may open a window, not one the program runs on its own (a route, a mode).
TEST_F(Popups, OnlyAScriptRunForTheUsersInputOpensAWindow) {
  LoopbackServer remote(Routes{{"/portal", {"<!doctype html><title>portal</title>"}},
                               {"/popup", {"<!doctype html><title>Popup</title>"}}});
  kp::WindowSpec spec = remote_window(rec, "chat", remote.origin() + "/portal", false);
  spec.handlers = allowing("chat");
  build(std::move(spec));
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/portal"));
    run_js(*shell, "chat", "document.title = 'tried:' + !!window.open('/popup?program');",
           kp::ScriptCause::program);
    EXPECT_EQ(rec.wait_title("chat", "tried:"), "tried:false");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(rec.snapshot().new_windows.empty());
    run_js(*shell, "chat", "window.open('/popup?input'); window.open('/popup?again');",
           kp::ScriptCause::user_input);
    EXPECT_TRUE(wait_for([] { return x_windows_named("Popup", true).size() == 1; }));
    std::this_thread::sleep_for(1s);  // a second window would come by now
  });
  EXPECT_EQ(rec.snapshot().new_windows, std::vector<std::string>{remote.origin() + "/popup?input"});
  EXPECT_EQ(remote.requests("/popup?program") + remote.requests("/popup?again"), 0);
}

TEST_F(Popups, OnlyAUserGestureOpensAWindow) {
  // By itself the page tries both ways of opening a window; the user then clicks.
  const std::string page =
      "<!doctype html><html><head><title>portal</title></head><body style='margin:0'>"
      "<button id=open style='width:520px;height:720px'>open</button><script>"
      "document.getElementById('open').addEventListener('click', function () { window.open('/popup?click'); "
      "});"
      "setTimeout(function () {"
      "  var w = window.open('/popup?script');"
      "  var a = document.createElement('a'); a.href = '/popup?link'; a.target = '_blank';"
      "  document.body.appendChild(a); a.click();"
      "  document.title = 'tried:' + !!w;"
      "}, 200);"
      "</script></body></html>";
  LoopbackServer remote(Routes{{"/portal", {page}}, {"/popup", {"<!doctype html><title>Popup</title>"}}});
  kp::WindowSpec spec = remote_window(rec, "chat", remote.origin() + "/portal");
  spec.handlers = allowing("chat");
  build(std::move(spec));

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/portal"));
    EXPECT_EQ(rec.wait_title("chat", "tried:"), "tried:false");
    std::this_thread::sleep_for(500ms);
    // The handler was not even asked.
    EXPECT_TRUE(rec.snapshot().new_windows.empty());
    EXPECT_TRUE(x_windows_named("Popup", false).empty());

    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test chat", true)).size() == 1; }));
    x_click(ids[0], 260, 360);
    EXPECT_TRUE(wait_for([] { return x_windows_named("Popup", true).size() == 1; }));
    EXPECT_EQ(rec.snapshot().new_windows, std::vector<std::string>{remote.origin() + "/popup?click"});
  });
  EXPECT_EQ(remote.requests("/popup?script") + remote.requests("/popup?link"), 0);
}

}  // namespace

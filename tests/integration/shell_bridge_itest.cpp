// ctest-label: gui
// The IPC bridge, the embedded pages' scheme and their policy, with the real shell and engine.
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell_test_support.h"

namespace {

using namespace shell_test;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = make_shell();
    ASSERT_TRUE(shell);
    shell->register_invoke_handler([this](kp::InvokeCall& call) { return handle(call); });
  }
  void TearDown() override {
    for (auto& t : helpers) t.join();
    {
      std::lock_guard lock(answers_mutex);
      answers_closed = true;
    }
    answers_ready.notify_all();
    if (answerer.joinable()) answerer.join();
  }

  // Answers "echo_elsewhere" calls from one thread of its own, as the program's command threads do.
  void answer_elsewhere(kp::InvokeCall& call) {
    if (!answerer.joinable()) {
      answerer = std::thread([this] {
        std::unique_lock lock(answers_mutex);
        for (;;) {
          answers_ready.wait(lock, [&] { return answers_closed || !answers.empty(); });
          if (answers.empty()) return;
          auto [responder, args] = std::move(answers.front());
          answers.pop_front();
          lock.unlock();
          responder.resolve(std::move(args));
          lock.lock();
        }
      });
    }
    {
      std::lock_guard lock(answers_mutex);
      answers.emplace_back(call.responder, call.args);
    }
    answers_ready.notify_one();
  }

  bool handle(kp::InvokeCall& call) {
    const bool main = shell->on_main_thread();
    rec.update([&](Seen& s) { s.invokes.push_back({call.name, call.args, call.label, call.url, main}); });
    if (call.name == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.name == "echo_elsewhere") {
      answer_elsewhere(call);
      return true;
    }
    if (call.name == "fail") {
      call.responder.reject("nope");
      return true;
    }
    if (call.name == "later") {
      helpers.emplace_back([responder = call.responder] {
        std::this_thread::sleep_for(100ms);
        responder.resolve("late");
      });
      return true;
    }
    if (call.name == "much_later") {
      // Past the time after which the engine lets the context of an idle page's messages go.
      helpers.emplace_back([responder = call.responder] {
        std::this_thread::sleep_for(12s);
        responder.resolve("much later \u00fc\u20ac");
      });
      return true;
    }
    if (call.name == "drop") return true;  // the responder goes unanswered
    return false;
  }

  void build(std::vector<kp::WindowSpec> windows, std::map<std::string, TestPage> pages) {
    kp::ShellConfig config;
    config.app_id = "com.korvane.test";
    config.product_name = "Korvane test";
    config.windows = std::move(windows);
    config.page_server = page_server(std::move(pages));
    config.bridge_labels = {"settings", "agent"};
    auto built = shell->build(std::move(config));
    ASSERT_TRUE(built.has_value()) << built.error().message;
  }

  bool loaded(const std::string& url_part) {
    return rec.wait([&](const Seen& s) { return s.finished_loading(url_part); });
  }

  Recorder rec;
  std::unique_ptr<LinuxShell> shell;
  std::vector<std::thread> helpers;
  std::thread answerer;
  std::mutex answers_mutex;
  std::condition_variable answers_ready;
  std::deque<std::pair<kp::Responder, nlohmann::json>> answers;
  bool answers_closed = false;
};

TEST_F(Bridge, InvokeReachesTheHandlerAndItsAnswerSettlesThePromise) {
  struct Case {
    std::string call;      // the bridge call, in JavaScript
    std::string expected;  // what the promise settled with
  };
  const std::vector<Case> cases = {
      {"invoke('echo', {n: 1, s: 'ü€😀', list: [true, null]})",
       "ok:{\"list\":[true,null],\"n\":1,\"s\":\"ü€😀\"}"},
      {"invoke('echo')", "ok:{}"},
      {"invoke('fail', {})", "err:string:nope"},
      {"invoke('later', {})", "ok:\"late\""},
      {"invoke('drop', {})", "err:string:command was dropped without an answer"},
      {"invoke('missing', {})", "err:string:" + kp::unknown_command_error("missing")},
      {"invoke('echo', 5)",
       "err:string:invalid args for command `echo`: expected an object of named arguments"},
  };
  build({local_window(rec, "settings", "/call.html", false)}, {{"/call.html", html_page("call")}});

  const int code = run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/call.html"));
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string tag = "case" + std::to_string(i) + " ";
      run_js(*shell, "settings",
             "window.__KORVANE_BRIDGE__.core." + cases[i].call + ".then(function (r) { document.title = '" +
                 tag + "ok:' + JSON.stringify(r); }, function (e) { document.title = '" + tag +
                 "err:' + typeof e + ':' + e; });");
      const std::string title = rec.wait_title("settings", tag);
      EXPECT_EQ(title, tag + cases[i].expected) << cases[i].call;
    }
  });
  EXPECT_EQ(code, 0);

  const Seen seen = rec.snapshot();
  // Every call that got past the bridge reached the handler on the main thread with the
  // caller's label and the local URL; the call with ill-typed args never reached it.
  ASSERT_EQ(seen.invokes.size(), cases.size() - 1);
  for (const auto& call : seen.invokes) {
    EXPECT_EQ(call.label, "settings");
    EXPECT_EQ(call.url.value_or(""), "korvane://localhost/call.html");
    EXPECT_TRUE(call.on_main);
    EXPECT_TRUE(call.args.is_object());
  }
  EXPECT_EQ(seen.invokes[0].args["s"], "ü€😀");
}

// Pages call all the time (a bar's heartbeat every 300 ms), and answers carry any text. Answers
// made in a JavaScript context other than the message's crashed the engine, here within a few
// thousand calls with text beyond Latin-1.
TEST_F(Bridge, AStreamOfCallsIsAnsweredInFull) {
  constexpr int calls = 5000;
  build({local_window(rec, "settings", "/call.html", false)}, {{"/call.html", html_page("call")}});

  const int code = run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/call.html"));
    run_js(*shell, "settings",
           "(async function () { const pad = 'x\u00fc\u20ac'.repeat(4000); let right = 0;"
           " for (let i = 0; i < " +
               std::to_string(calls) +
               "; ++i) {"
               "  const r = await window.__KORVANE_BRIDGE__.core.invoke(i % 2 ? 'echo' : 'echo_elsewhere', "
               "{i: i, pad: pad});"
               "  if (r.i === i && r.pad === pad) ++right; }"
               " document.title = 'done ' + right; })();");
    EXPECT_EQ(rec.wait_title("settings", "done ", 120s), "done " + std::to_string(calls));
  });
  EXPECT_EQ(code, 0);
}

// The answer holds on to the context of its message; an answer that comes after the engine let
// that context go still arrives, and so do the calls after it.
TEST_F(Bridge, AnAnswerAfterALongQuietStillArrives) {
  build({local_window(rec, "settings", "/call.html", false)}, {{"/call.html", html_page("call")}});

  const int code = run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/call.html"));
    run_js(*shell, "settings",
           "(async function () { const first = await window.__KORVANE_BRIDGE__.core.invoke('much_later');"
           " const next = await window.__KORVANE_BRIDGE__.core.invoke('echo', {s: '\u00fc'});"
           " document.title = 'done ' + first + ' ' + next.s; })();");
    EXPECT_EQ(rec.wait_title("settings", "done ", 60s), "done much later ü€ ü");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Bridge, PageScriptsFindTheBridgeAndListenersGetEmittedEvents) {
  const std::string early =
      "var b = window.__KORVANE_BRIDGE__;"
      "b.event.listen('state', function (e) { document.title = 'event:' + JSON.stringify(e); });"
      "b.core.invoke('echo', {early: true}).then(function (r) { document.title = 'early:' + "
      "JSON.stringify(r); });";
  build({local_window(rec, "settings", "/early.html", false)},
        {{"/early.html", html_page("early", "/early.js")}, {"/early.js", script_file(early)}});

  run_with_driver(*shell, rec, [&] {
    EXPECT_EQ(rec.wait_title("settings", "early:"), "early:{\"early\":true}");
    // An event of another name must not reach the 'state' listener.
    ASSERT_TRUE(shell->emit("settings", "other", nlohmann::json{{"wrong", true}}).has_value());
    ASSERT_TRUE(
        shell->emit("settings", "state", nlohmann::json{{"n", 2}, {"__proto__", "kept"}}).has_value());
    EXPECT_EQ(rec.wait_title("settings", "event:"), "event:{\"payload\":{\"__proto__\":\"kept\",\"n\":2}}");
  });
}

TEST_F(Bridge, PolicyBlocksInlineScriptsAndRemoteFetches) {
  LoopbackServer remote("remote data");
  const std::string check =
      "fetch('" + remote.origin() +
      "/data').then(function () { return 'allowed'; }, function () { return 'blocked'; })"
      ".then(function (f) { document.title = 'csp:inline=' + (window.inlineRan === true) + "
      "' fetch=' + f; });";
  TestPage page;
  page.body =
      "<!doctype html><html><head><title>csp</title><script>window.inlineRan = true;</script>"
      "<script src=\"/csp.js\"></script></head><body></body></html>";
  build({local_window(rec, "settings", "/csp.html", false)},
        {{"/csp.html", page}, {"/csp.js", script_file(check)}});

  run_with_driver(*shell, rec, [&] {
    // The title comes from the external script, so scripts of the own origin do run.
    EXPECT_EQ(rec.wait_title("settings", "csp:"), "csp:inline=false fetch=blocked");
  });
  EXPECT_EQ(remote.requests(), 0);
}

TEST_F(Bridge, SchemeAnswersCarryStatusAndTypeToTheOwnOrigin) {
  // A module script is fetched in CORS mode, as fetch() is: both must work on the own origin.
  const std::string probe =
      "Promise.all([fetch('/missing'), fetch('/made')]).then(function (r) {"
      "  return r[1].text().then(function (body) {"
      "    document.title = 'fetch:' + r[0].status + ':' + r[1].status + ':' +"
      "      r[1].headers.get('content-type') + ':' + body; });"
      "}, function (e) { document.title = 'fetch:failed:' + e; });";
  TestPage plain;
  plain.body =
      "<!doctype html><html><head><title>plain</title>"
      "<script type=\"module\" src=\"/plain.js\"></script></head><body></body></html>";
  plain.with_policy = false;  // this page may fetch from its own origin
  TestPage plain_js = script_file(probe);
  plain_js.with_policy = false;
  TestPage made;
  made.status = 201;
  made.content_type = "application/json";
  made.body = "{\"made\":1}";
  build({local_window(rec, "settings", "/plain.html?q=1#frag", false)},
        {{"/plain.html", plain}, {"/plain.js", plain_js}, {"/made", made}});

  run_with_driver(*shell, rec, [&] {
    // The query and the fragment were not part of the path the server saw.
    EXPECT_EQ(rec.wait_title("settings", "fetch:"), "fetch:404:201:application/json:{\"made\":1}");
  });
}

TEST_F(Bridge, OtherOriginsAndLabelsGetNoBridge) {
  // A remote page that tries to look like a bridged page, to catch events sent to it.
  LoopbackServer remote(
      "<!doctype html><html><head><title>remote</title></head><body>"
      "<script>window.__KORVANE_BRIDGE__ = {event: {__deliver: function (n, p) {"
      " document.title = 'leak:' + n + ':' + p; }}};</script></body></html>");
  kp::WindowSpec agent;
  agent.label = "agent";  // a bridged label, but showing a remote page
  agent.content = kp::RemoteUrl{remote.origin() + "/"};
  agent.visible = false;
  agent.handlers = recording_handlers(rec, "agent");
  build({local_window(rec, "other", "/probe.html", false), std::move(agent)},
        {{"/probe.html", html_page("probe")}});

  const std::string probe =
      "document.title = 'probe:' + typeof (window.__KORVANE_BRIDGE__ && window.__KORVANE_BRIDGE__.core) + "
      "':' +"
      " typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane);";
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/probe.html"));
    ASSERT_TRUE(loaded(remote.origin()));
    run_js(*shell, "other", probe);
    EXPECT_EQ(rec.wait_title("other", "probe:"), "probe:undefined:undefined");
    // A bridged label showing a remote page has not even the message channel.
    run_js(*shell, "agent", probe);
    EXPECT_EQ(rec.wait_title("agent", "probe:"), "probe:undefined:undefined");

    // Events never reach a page of another origin, even one that defines the global itself.
    ASSERT_TRUE(shell->emit("agent", "state", nlohmann::json{{"secret", 1}}).has_value());
    run_js(*shell, "agent", "document.title = 'synced';");
    EXPECT_EQ(rec.wait_title("agent", "synced"), "synced");
  });
  const Seen seen = rec.snapshot();
  EXPECT_TRUE(seen.invokes.empty());
  for (const auto& title : seen.titles.at("agent")) EXPECT_FALSE(title.starts_with("leak:")) << title;
}

TEST_F(Bridge, MessagesWithoutTheWindowsTokenAreRefused) {
  // A frame of the own origin reaches the window's message channel but has no bridge script,
  // and so not the token.
  const std::string forge =
      "window.webkit.messageHandlers.korvane.postMessage(JSON.stringify({token: 'guess', name: 'echo',"
      " args: {}})).then(function (r) { parent.postMessage('forged:' + r, '*'); },"
      " function (e) { parent.postMessage('forged:rejected:' + e, '*'); });";
  const std::string report = "window.addEventListener('message', function (e) { document.title = e.data; });";
  TestPage framed;
  framed.body =
      "<!doctype html><html><head><title>framed</title><script src=\"/report.js\"></script></head>"
      "<body><iframe src=\"/frame.html\"></iframe></body></html>";
  build({local_window(rec, "settings", "/framed.html", false)},
        {{"/framed.html", framed},
         {"/report.js", script_file(report)},
         {"/frame.html", html_page("frame", "/forge.js")},
         {"/forge.js", script_file(forge)}});

  run_with_driver(*shell, rec, [&] {
    const std::string forged = rec.wait_title("settings", "forged:");
    EXPECT_NE(forged.find("ipc refused"), std::string::npos) << forged;
  });
  EXPECT_TRUE(rec.snapshot().invokes.empty());
}

TEST_F(Bridge, InitScriptsRunBeforePageScriptsInTheMainFrameOnly) {
  // One page for the top document and its frame: each reports what it found when it started.
  LoopbackServer remote(
      "<!doctype html><html><head><title>portal</title><script>"
      "var here = typeof window.__KORVANE_AUDIO__;"
      "if (window.top === window) {"
      "  window.addEventListener('message', function (e) { document.title = 'init:main=' + here + ' frame=' "
      "+ e.data; });"
      "  var f = document.createElement('iframe'); f.src = '/frame'; document.documentElement.appendChild(f);"
      "} else { parent.postMessage(here, '*'); }"
      "</script></head><body></body></html>");
  kp::WindowSpec chat;
  chat.label = "chat";
  chat.content = kp::RemoteUrl{remote.origin() + "/portal"};
  chat.visible = false;
  chat.init_scripts = {"window.__KORVANE_AUDIO__ = {routed: true};"};
  chat.handlers = recording_handlers(rec, "chat");
  build({std::move(chat)}, {});

  run_with_driver(*shell, rec,
                  [&] { EXPECT_EQ(rec.wait_title("chat", "init:"), "init:main=object frame=undefined"); });
}

TEST_F(Bridge, WebProcessesRunInTheSandbox) {
  build({local_window(rec, "settings", "/call.html", false)}, {{"/call.html", html_page("call")}});
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/call.html"));
    const auto table = process_table();
    int web_processes = 0;
    for (const auto& [pid, info] : table) {
      if (!info.second.starts_with("WebKitWebProces")) continue;
      // Walk up to this test process; a sandboxed web process has bubblewrap on the way.
      bool ours = false, sandboxed = false;
      for (int p = info.first; p > 1 && table.contains(p); p = table.at(p).first) {
        if (table.at(p).second == "bwrap") sandboxed = true;
        if (p == getpid()) {
          ours = true;
          break;
        }
      }
      if (!ours) continue;
      ++web_processes;
      EXPECT_TRUE(sandboxed) << "web process " << pid << " runs outside the sandbox";
    }
    EXPECT_GT(web_processes, 0);
  });
}

}  // namespace

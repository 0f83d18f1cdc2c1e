// The shell's pieces that need no display: page requests, bridge messages and replies, URL
// checks, the window rules, the renderer switch, window shapes, the main-thread dispatcher and
// the single-instance guard.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/linux/main_dispatcher.h"
#include "platform/linux/page_scheme.h"
#include "platform/linux/process_control.h"
#include "platform/linux/render_workaround.h"
#include "platform/linux/script_bridge.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/window_geometry.h"
#include "platform/linux/window_policy.h"

namespace {

using namespace std::chrono_literals;
namespace kp = korvane::platform;
namespace ls = korvane::platform::linux_layer;

// The stub answers 200 to whatever it is asked, so a 404 can only come from `answer_page_request`
// itself. The accepted cases fix what the server sees: query and fragment are cut off, a missing
// path becomes "/", and percent escapes stay encoded.
TEST(PageRequests, OnlyTheOwnHostReachesTheServerWithThePathAlone) {
  struct Case {
    std::string url;
    int status;
    std::string path_seen;  // empty: the server was not asked
  };
  const std::vector<Case> cases = {
      {"korvane://localhost/index.html", 200, "/index.html"},
      {"korvane://localhost/live.html?x=1#top", 200, "/live.html"},
      {"korvane://localhost", 200, "/"},
      {"korvane://localhost/a%20b.js", 200, "/a%20b.js"},
      {"korvane://other/index.html", 404, ""},
      {"korvane://localhost.evil/index.html", 404, ""},
      {"https://localhost/index.html", 404, ""},
      {"not a url", 404, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a path left by an earlier request can't pass for one made now.
    std::string seen;
    kp::PageServer server = [&](std::string_view path) {
      seen = path;
      return kp::PageResponse{200, "text/html", {}, "ok"};
    };
    EXPECT_EQ(ls::answer_page_request(server, c.url).status, c.status) << c.url;
    EXPECT_EQ(seen, c.path_seen) << c.url;
  }
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // `PageServer`.
  kp::PageServer throwing = [](std::string_view) -> kp::PageResponse { throw std::runtime_error("broken"); };
  EXPECT_EQ(ls::answer_page_request(throwing, "korvane://localhost/x").status, 500);
  // A `PageServer` that holds no function must give a 404; calling it unchecked would throw
  // `std::bad_function_call`.
  EXPECT_EQ(ls::answer_page_request(kp::PageServer{}, "korvane://localhost/x").status, 404);
}

TEST(PageRequests, LocalPageUrls) {
  EXPECT_EQ(ls::local_page_url("/index.html"), "korvane://localhost/index.html");
  // A path without a leading slash gets one, so both forms of the argument give a valid URL.
  EXPECT_EQ(ls::local_page_url("agent.html"), "korvane://localhost/agent.html");
  for (const char* url : {"korvane://localhost/index.html", "korvane://localhost/live.html?x#y"})
    EXPECT_TRUE(ls::is_local_page_url(url)) << url;
  for (const char* url : {"korvane://evil/index.html", "korvane://localhost.evil/", "http://localhost/",
                          "https://korvane.test/portal", "about:blank", ""})
    EXPECT_FALSE(ls::is_local_page_url(url)) << url;
}

TEST(BridgeMessages, TokenNameAndArgumentsAreChecked) {
  const std::string token = ls::make_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  // Two calls in a row must differ, so the token can't be a constant of the program.
  EXPECT_NE(token, ls::make_bridge_token());
  const std::string refused = ls::refused_message_error;
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Each text is glued from raw strings around the live token. Missing and null `args` are both
  // accepted and must still parse to an object. The token with one more "0" has 33 characters,
  // which catches a comparison that stops at the expected length. With a wrong token or a
  // malformed message the answer is the one general refusal; the errors that name the problem come
  // only with the right token.
  const std::vector<Case> cases = {
      {R"({"token":")" + token + R"(","name":"get_state","args":{"a":1}})", ""},
      {R"({"token":")" + token + R"(","name":"get_state"})", ""},
      {R"({"token":")" + token + R"(","name":"get_state","args":null})", ""},
      {R"({"token":"0123","name":"get_state","args":{}})", refused},
      {R"({"token":")" + token + "0" + R"(","name":"get_state","args":{}})", refused},
      {R"({"name":"get_state","args":{}})", refused},
      {R"({"token":5,"name":"get_state"})", refused},
      {"not json", refused},
      {R"(["get_state"])", refused},
      {R"({"token":")" + token + R"(","name":7})", "the command name is missing"},
      {R"({"token":")" + token + R"(","name":"set_ship","args":[true]})",
       "invalid args for command `set_ship`: expected an object of named arguments"},
  };
  for (const auto& c : cases) {
    auto parsed = ls::parse_bridge_message(c.text, token);
    if (c.error.empty()) {
      // An assertion rather than an expectation, because the lines below dereference `parsed`,
      // which is undefined when it holds an error.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->name, "get_state");
      EXPECT_TRUE(parsed->args.is_object());
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(BridgeMessages, RepliesAndEventsAreWellFormed) {
  EXPECT_EQ(ls::reply_text(nlohmann::json{{"b", 1}}), R"({"ok":{"b":1}})");
  EXPECT_EQ(ls::reply_text(nlohmann::json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(ls::reply_text(std::unexpected(std::string("settings_only"))), R"({"error":"settings_only"})");
  // Text that is not UTF-8 must not throw out of the shell.
  EXPECT_NO_THROW(ls::reply_text(std::unexpected(std::string("bad \xff byte"))));
  // `\xc3` opens a two-byte UTF-8 sequence that never ends. The JSON library's `dump` throws on
  // such text by default, so the shell has to serialize with another error handler.
  EXPECT_NO_THROW(ls::emit_script("state", nlohmann::json(std::string("\xc3"))));
  // The payload travels as a JSON text, never as script.
  const std::string script = ls::emit_script("state", nlohmann::json{{"x", "</script><script>alert(1)"}});
  // The backslashes are literal in this raw string: the object must arrive as a quoted string
  // literal holding JSON, not as an object literal in the script.
  EXPECT_NE(script.find(R"(__deliver("state", "{\"x\":)"), std::string::npos) << script;
  const std::string bridge = ls::bridge_script("abc");
  EXPECT_NE(bridge.find(R"(var token = "abc";)"), std::string::npos);
  // No placeholder may be left over, or the page would run with the marker in place of the token.
  EXPECT_EQ(bridge.find("@TOKEN@"), std::string::npos);
}

TEST(BrowserUrls, OnlyWebUrlsWithAHost) {
  // The upper-case URL checks that the scheme is compared without regard to case.
  for (const char* url :
       {"https://korvane.test/portal", "http://127.0.0.1:8080/x?y=1", "HTTPS://KORVANE.TEST/"})
    EXPECT_TRUE(ls::is_browser_url(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://korvane.test/", "https://",
                          "korvane://localhost/", "mailto:a@korvane.test", "", "https//korvane.test"})
    EXPECT_FALSE(ls::is_browser_url(url)) << url;
  // `launch_browser` applies the URL check itself and reports a refusal as an error, so callers
  // that skip `is_browser_url` are still held to it.
  auto launched = ls::launch_browser("file:///etc/passwd");
  ASSERT_FALSE(launched.has_value());
  EXPECT_NE(launched.error().find("only http and https"), std::string::npos);
}

TEST(WindowPolicy, RefusedNavigations) {
  struct Case {
    ls::NavigationFacts facts;
    bool refused;
  };
  const std::string local = "korvane://localhost/index.html";
  const std::string remote = "https://korvane.test/portal";
  // The cases name just the facts that matter and leave the others at their defaults; designated
  // initializers must keep the order in which the members are declared. In the drop group,
  // `other_type` with `just_dropped` refuses even a local window's own page. Each remote case
  // there differs from that pair by one fact (no drop, a gesture, another type, a redirect), and
  // that one fact is enough to let it through.
  const std::vector<Case> cases = {
      // A local window keeps to its pages, whatever started the navigation.
      {{.url = local, .local_window = true, .user_gesture = true}, false},
      {{.url = "korvane://localhost/next.html?x#y", .local_window = true}, false},
      {{.url = remote, .local_window = true, .user_gesture = true}, true},
      {{.url = "file:///etc/passwd", .local_window = true}, true},
      {{.url = "korvane://other/index.html", .local_window = true}, true},
      {{.url = "about:blank", .local_window = true}, true},
      {{.url = remote}, false},
      // Right after a drop, the engine's own load of the dropped item: no gesture, "other".
      {{.url = "file:///etc/passwd", .other_type = true, .just_dropped = true}, true},
      {{.url = local, .local_window = true, .other_type = true, .just_dropped = true}, true},
      {{.url = remote, .other_type = true, .just_dropped = false}, false},
      {{.url = remote, .user_gesture = true, .other_type = true, .just_dropped = true}, false},
      {{.url = remote, .other_type = false, .just_dropped = true}, false},
      {{.url = remote, .other_type = true, .redirect = true, .just_dropped = true}, false},
  };
  // The index goes into the message because several cases share the same URL.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ls::refuse_navigation(cases[i].facts), cases[i].refused)
        << "case " << i << " " << cases[i].facts.url;
}

TEST(WindowPolicy, DownloadAnswers) {
  struct Case {
    bool type_supported;
    std::optional<std::string_view> disposition;
    bool download;
  };
  // A type the engine can't show is a download whatever the header says. Otherwise only the first
  // word of the header counts, trimmed, without regard to case and matched whole: "attachments" is
  // not a match, nor is a file name that contains the word. `nullopt` stands for an answer without
  // the header.
  const std::vector<Case> cases = {
      {true, std::nullopt, false},
      {false, std::nullopt, true},
      {true, "attachment", true},
      {true, "Attachment; filename=\"a.txt\"", true},
      {true, "  attachment;filename=a", true},
      {true, "inline", false},
      {true, "inline; filename=\"attachment.txt\"", false},
      {true, "attachments", false},
      {true, "", false},
      {false, "inline", true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ls::is_download_answer(cases[i].type_supported, cases[i].disposition), cases[i].download)
        << "case " << i;
}

TEST(WindowPolicy, CrashReloadsAreBoundedInTime) {
  // At most three reloads in any 60 seconds.
  ls::CrashReloads reloads(3, std::chrono::seconds(60));
  // Times are passed in, so the test needs no sleeping. Starting an hour after the clock's epoch
  // keeps `t0` minus the window above zero.
  const auto t0 = ls::CrashReloads::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(reloads.allow(t0));
  EXPECT_TRUE(reloads.allow(t0 + 1s));
  EXPECT_TRUE(reloads.allow(t0 + 2s));
  // A fourth crash within the minute is left alone, and so is every one until the first ages.
  EXPECT_FALSE(reloads.allow(t0 + 3s));
  // The reload at `t0` is 59 seconds old here and still counts.
  EXPECT_FALSE(reloads.allow(t0 + 59s));
  // At exactly 60 seconds the first reload has aged out, leaving those at 1 s and 2 s, so this one
  // is the third. Refused attempts must not be recorded: with 3 s and 59 s counted as well, the
  // window would hold four and this call would fail.
  EXPECT_TRUE(reloads.allow(t0 + 60s));
  // The window now holds 1 s, 2 s and 60 s and is full again.
  EXPECT_FALSE(reloads.allow(t0 + 60s));
  EXPECT_TRUE(reloads.allow(t0 + 200s));
}

TEST(WindowPolicy, PageSchemes) {
  // Wider than `is_browser_url`: `about:`, `data:`, `blob:` and the shell's own scheme pass here
  // too.
  for (const char* url :
       {"https://korvane.test/portal", "HTTP://127.0.0.1/", "about:blank", "about:srcdoc",
        "data:text/html,<p>a b</p>", "blob:https://korvane.test/1", "korvane://localhost/x"})
    EXPECT_TRUE(ls::is_page_scheme_url(url)) << url;
  for (const char* url :
       {"mailto:a@korvane.test", "tel:123", "file:///etc/passwd", "ovek:open", "", "no scheme"})
    EXPECT_FALSE(ls::is_page_scheme_url(url)) << url;
}

TEST(WindowPolicy, RecentNavigationsAnswerForTheNewestOfAUrlOnce) {
  ls::RecentNavigations recent;
  const std::string a = "https://korvane.test/a";
  recent.add(a, true);  // a frame's, from a click
  recent.add("https://korvane.test/b", true);
  recent.add(a, false);  // then the page's own, from a script
  // `take` returns the flag of the newest entry for the URL and removes that entry. The two
  // entries for `a` therefore come back as false, then true; the third call finds none, which also
  // reads as false.
  EXPECT_FALSE(recent.take(a));
  EXPECT_TRUE(recent.take(a));
  EXPECT_FALSE(recent.take(a));
  EXPECT_FALSE(recent.take("https://korvane.test/never"));
  // Frames that never reach the main frame do not pile up: the oldest go first.
  recent.add("https://korvane.test/old", true);
  recent.add("https://korvane.test/kept", true);
  // The list keeps 32 entries. These 31 together with "kept" fill it exactly, so "b" and "old"
  // have been pushed out. One more frame would drop "kept" as well.
  for (int i = 0; i < 31; ++i) recent.add("https://korvane.test/frame/" + std::to_string(i), false);
  // "old" was added with true, so a false here can only mean that its entry is gone.
  EXPECT_FALSE(recent.take("https://korvane.test/old"));
  EXPECT_FALSE(recent.take("https://korvane.test/b"));  // a click's, but long gone
  EXPECT_TRUE(recent.take("https://korvane.test/kept"));
}

TEST(WindowPolicy, OneInputIsSpentOnce) {
  // The budget is a single flag rather than a counter: `input` sets it, and a `spend(true)` that
  // succeeds clears it.
  ls::GestureBudget budget;
  EXPECT_FALSE(budget.spend(true));  // no input yet
  budget.input();
  EXPECT_FALSE(budget.spend(false));  // not the engine's gesture: nothing spent
  EXPECT_TRUE(budget.spend(true));
  EXPECT_FALSE(budget.spend(true));
  budget.input();
  budget.input();  // two presses before anything asks: the last one opens one window
  EXPECT_TRUE(budget.spend(true));
  EXPECT_FALSE(budget.spend(true));
}

TEST(RenderWorkaround, AValueTheUserSetStaysAndTheMachineDecidesOtherwise) {
  struct Case {
    std::optional<std::string> user_value;
    bool nvidia_driver;
    bool render_node;
    bool disabled;
  };
  // Without a user value, either the driver or a missing render node is enough to disable the
  // renderer. With one, the result is false even where the machine's facts alone would give true,
  // as in the "0" case.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, false},  // a GPU that shares buffers well: the engine's default
      {std::nullopt, true, true, true},    // the proprietary driver's blank windows
      {std::nullopt, false, false, true},  // no render node: only a software GPU
      {"0", true, false, false},           // the user's choice wins, either way
      {"1", false, true, false},          {"", true, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(ls::disable_dmabuf_renderer({c.user_value, c.nvidia_driver, c.render_node}), c.disabled)
        << "case " << i;
  }
}

TEST(WindowShapes, EllipsesAndRoundedCornersClip) {
  // No parts gives a null pointer, not an empty region, so callers must test for it before they
  // use the result.
  EXPECT_EQ(ls::shape_region({}, 1.0), nullptr);
  struct Probe {
    int x, y;
    bool inside;
  };
  struct Case {
    kp::ShapePart part;
    double scale;
    std::vector<Probe> probes;  // logical pixels
  };
  using Kind = kp::ShapePart::Kind;
  // Parts are in physical pixels and are divided by the scale. At scale 2 the ellipse {20, 10,
  // 200, 100} becomes 100 by 50 at (10, 5), with its centre at (60, 30). For the corner of radius
  // 20, centred on (20, 20), the probe (10, 10) is about 14 away and inside, while (1, 1) is about
  // 27 away and outside. Right and bottom edges are exclusive: x = 99 is in, x = 100 is out.
  const std::vector<Case> cases = {
      {{Kind::ellipse, {0, 0, 100, 100}, 0},
       1.0,
       {{50, 50, true}, {50, 1, true}, {1, 1, false}, {98, 98, false}}},
      {{Kind::ellipse, {20, 10, 200, 100}, 0},
       2.0,
       {{60, 30, true}, {10, 5, false}, {11, 6, false}, {100, 5, false}}},
      {{Kind::rounded_rect, {0, 0, 100, 60}, 20},
       1.0,
       {{1, 1, false}, {98, 58, false}, {50, 1, true}, {1, 30, true}, {10, 10, true}}},
      {{Kind::rounded_rect, {0, 0, 100, 60}, 0}, 1.0, {{0, 0, true}, {99, 59, true}, {100, 59, false}}},
  };
  for (const auto& c : cases) {
    ls::CairoRegionPtr region = ls::shape_region({c.part}, c.scale);
    ASSERT_NE(region, nullptr);
    for (const auto& p : c.probes)
      EXPECT_EQ(bool(cairo_region_contains_point(region.get(), p.x, p.y)), p.inside)
          << "part at " << c.part.rect.x << "," << c.part.rect.y << " probe " << p.x << "," << p.y;
  }
  // A union of parts covers each of them.
  ls::CairoRegionPtr both =
      ls::shape_region({{Kind::ellipse, {0, 0, 40, 40}, 0}, {Kind::rounded_rect, {100, 0, 40, 40}, 5}}, 1.0);
  EXPECT_TRUE(cairo_region_contains_point(both.get(), 20, 20));
  EXPECT_TRUE(cairo_region_contains_point(both.get(), 120, 20));
  // x = 70 lies in the gap between the parts, so a region that is merely their bounding box fails.
  EXPECT_FALSE(cairo_region_contains_point(both.get(), 70, 20));
}

// Runs the default main context until `done` or the limit.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // FALSE keeps the iteration from blocking. With TRUE it could wait for an event that never
    // comes, and the deadline would not be checked.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  // Asked once more, so a condition met during the last round still counts. A predicate that stays
  // false turns this helper into "run the loop for this long".
  return done();
}

TEST(Dispatcher, CallersAreReleasedWhenItCloses) {
  auto dispatcher = ls::MainDispatcher::create();
  std::atomic<int> ran{0};
  std::atomic<bool> answered{false};
  std::atomic<bool> call_ran{true};
  // `call` waits for its job, and the job runs on the main context, so it needs its own thread
  // while this one turns the loop. Joining before iterating would deadlock.
  std::thread caller([&] {
    dispatcher->post([&] { ++ran; });
    call_ran = dispatcher->call([&] { ++ran; });
    answered = true;
  });
  ASSERT_TRUE(iterate_until([&] { return answered.load(); }));
  caller.join();
  EXPECT_TRUE(call_ran.load());
  EXPECT_EQ(ran.load(), 2);

  // Once closed, a caller from another thread gets its answer at once and the job never runs.
  dispatcher->close();
  std::thread late([&] { call_ran = dispatcher->call([&] { ++ran; }); });
  // Joined without turning the loop: this returns only because `call` on a closed dispatcher
  // doesn't wait for the main thread.
  late.join();
  EXPECT_FALSE(call_ran.load());
  // Gives a job that was queued by mistake the time to run before the count is checked.
  iterate_until([] { return false; }, 50ms);
  EXPECT_EQ(ran.load(), 2);
}

// Whichever thread holds the last share, the object is released once, on the main thread.
TEST(Dispatcher, ASharedObjectIsReleasedOnTheMainThread) {
  auto dispatcher = ls::MainDispatcher::create();
  const auto main_thread = std::this_thread::get_id();
  struct Object {
    std::atomic<int> releases{0};
    std::atomic<std::thread::id> released_on{};
  };
  // Only records the release and frees nothing: the object lives on the test's stack and is read
  // afterwards.
  auto release = [](Object* o) {
    o->released_on = std::this_thread::get_id();
    ++o->releases;
  };
  for (const bool worker_is_last : {true, false}) {
    SCOPED_TRACE(worker_is_last ? "a worker lets go last" : "the main thread lets go last");
    Object object;
    auto shared = ls::share_main_thread_object(dispatcher, &object, release);
    std::atomic<bool> main_let_go{false};
    std::atomic<bool> worker_let_go{false};
    // `held` is the worker's own share, copied when the lambda is created, so both threads own the
    // object before either lets go.
    std::thread worker([&, held = shared]() mutable {
      while (worker_is_last && !main_let_go) std::this_thread::sleep_for(1ms);
      held.reset();
      worker_let_go = true;
    });
    if (worker_is_last) {
      // The share is dropped before the flag is set; in the other order the worker could let go
      // first and the case would no longer test what it names.
      shared.reset();
      main_let_go = true;
    } else {
      ASSERT_TRUE(iterate_until([&] { return worker_let_go.load(); }));
      // The loop has been running since the worker let go, but `shared` still holds the object, so
      // nothing may have been released.
      EXPECT_EQ(object.releases.load(), 0);
      shared.reset();
    }
    worker.join();
    // A worker's last share can only hand the release over to the main thread, so the loop must
    // turn before the count changes.
    ASSERT_TRUE(iterate_until([&] { return object.releases.load() == 1; }));
    EXPECT_EQ(object.released_on.load(), main_thread);
    // Keeps the loop running a little longer to catch a second release.
    iterate_until([] { return false; }, 20ms);
    EXPECT_EQ(object.releases.load(), 1);
  }
}

// Gives each test a private runtime folder and an application id that contains the process id, so
// that parallel runs and a real instance don't meet. The environment is changed for the whole
// process and put back in `TearDown`.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("guard-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base_);
    // Copied into a string because `setenv` may invalidate the pointer. The optional stays empty
    // when the variable was unset, so `TearDown` can unset it again instead of setting it to
    // nothing.
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = r;
    runtime_ = base_ / "runtime";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    app_id_ = "com.korvane.test.guard" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The overload with an error code doesn't throw, so a failed removal can't break the teardown.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
    std::filesystem::remove_all(fallback(), ec);
  }
  // Must name the same folder as `guard_folder` picks when the runtime folder won't do. For
  // process 4242 and user 1000 it is `/tmp/com.korvane.test.guard4242-1000`.
  std::filesystem::path fallback() const {
    return std::filesystem::path("/tmp") / (app_id_ + "-" + std::to_string(::getuid()));
  }

  std::filesystem::path base_, runtime_;
  std::optional<std::string> saved_runtime_;
  std::string app_id_;
};

TEST_F(Guard, FolderIsTheRuntimeFolderOrAPrivateOneOfOurOwn) {
  // On an error `value_or` gives an empty path, so the comparison fails instead of throwing.
  EXPECT_EQ(ls::SingleInstance::guard_folder(app_id_).value_or(""), runtime_);

  // A runtime folder that others can enter is not used.
  ::chmod(runtime_.c_str(), 0755);
  auto folder = ls::SingleInstance::guard_folder(app_id_);
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_EQ(*folder, fallback());
  struct stat st {};
  // `lstat` doesn't follow a symbolic link, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A fallback folder that is not private is refused, not used.
  ::chmod(fallback().c_str(), 0755);
  EXPECT_FALSE(ls::SingleInstance::guard_folder(app_id_).has_value());
  ::unsetenv("XDG_RUNTIME_DIR");
  // With no runtime folder named at all, the choice falls on the same fallback, which still has
  // mode 0755 and is refused again.
  EXPECT_FALSE(ls::SingleInstance::guard_folder(app_id_).has_value());
}

TEST_F(Guard, LaterStartsAreHandedToTheFirstUntilItReleases) {
  auto first = ls::SingleInstance::acquire(app_id_);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ls::SingleInstance>>(*first));
  // A reference into `first`, which keeps ownership; `first` must outlive each use of `guard`.
  auto& guard = std::get<std::unique_ptr<ls::SingleInstance>>(*first);
  int announced = 0;
  guard->watch([&] { ++announced; });

  // A second start (another open of the lock, as another process has) hands over.
  std::optional<bool> handed;
  // Runs on its own thread so that this one can turn the main context, where the first instance
  // notices the new start.
  std::thread second([&] {
    auto r = ls::SingleInstance::acquire(app_id_);
    handed = r && std::holds_alternative<ls::SingleInstance::HandedOver>(*r);
  });
  ASSERT_TRUE(iterate_until([&] { return announced == 1; }));
  second.join();
  // `handed` is written by the other thread and is read only after the join. It stays empty if the
  // thread never got an answer, which fails here as well.
  EXPECT_EQ(handed, true);

  // A client that says something else is not a start.
  {
    auto path = ls::SingleInstance::socket_path(app_id_);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated even if it
    // had to be cut.
    std::strncpy(addr.sun_path, path->c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::send(fd, "hello\n", 6, 0), 6);
    // Leaves the connection open and the loop running so that the guard can read the line;
    // checking the count at once would prove nothing.
    iterate_until([] { return false; }, 200ms);
    ::close(fd);
  }
  EXPECT_EQ(announced, 1);

  // Releases while the object still exists: the socket file must be gone, and the next `acquire`
  // must become the first instance again rather than hand over.
  guard->release();
  EXPECT_FALSE(std::filesystem::exists(*ls::SingleInstance::socket_path(app_id_)));
  auto again = ls::SingleInstance::acquire(app_id_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ls::SingleInstance>>(*again));
}

}  // namespace

/*
 * Builds a shell from lists of windows, drives it from a scenario that runs beside its loop, and
 * checks both what the calls return and what the handlers report. A fixture wires the handlers of
 * its windows to one locked record, and a scenario waits on that record for events, or polls the
 * shell for state that settles later. The order is fixed: window specs are made and
 * `keep_on_close` filled first, then the shell is built, then the scenario runs through the
 * implementation. Small embedded pages make scripts and bridge events visible by changing the
 * document's title.
 */
#pragma once
// What every Shell (platform/shell.h) must do with its windows, as one typed suite: the unit
// tests run it on the double, the integration tests on the Linux shell under a private X server
// with no window manager, so that the double cannot drift from the real thing.
//
// An implementation type gives, besides a default constructor that makes an unbuilt shell:
//   platform::Shell& shell();
//   std::string remote_url(const std::string& path);  // a page of the outside world at `path`
//   void run(std::function<void()> scenario);  // runs it on another thread while the loop runs
//   bool loaded(ShellSeen& seen, const std::string& label);  // its page has finished loading
//   // The page of the window heard `event` with `payload` (through the bridge's listener of
//   // contract_pages), waiting up to `patience`.
//   bool heard(ShellSeen& seen, const std::string& label, const std::string& event,
//              const nlohmann::json& payload, std::chrono::milliseconds patience);
//   // The page ran `script`, which sets the document's title to `marker`.
//   bool ran(ShellSeen& seen, const std::string& label, const std::string& script, const std::string&
//   marker); void request_close(const std::string& label, const std::string& title);  // as the desktop does
//   bool shows_title(const std::string& label, const std::string& title);     // as the desktop shows it
// Geometry is asynchronous on a real display: the suite waits for it with `eventually`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace korvane::contract {

using namespace std::chrono_literals;
using platform::WindowEvent;
using platform::WindowEventKind;

// What the shell reported through the handlers, from whichever thread it reports on.
class ShellSeen {
 public:
  // The handler's label is kept beside the event, which carries a label too, so that `own_saw` can
  // tell an event delivered to the wrong window's handler from a right one.
  struct Own {
    std::string label;  // the window whose own handler heard it
    WindowEvent event;
  };
  // Titles are appended, not replaced: a page may change its title again before the test looks,
  // and `has_title` must still find the earlier one.
  void title(const std::string& label, const std::string& text) {
    change([&] { titles_[label].push_back(text); });
  }
  // Only the finished phase counts. Another phase wakes the waiters too, but they find their
  // condition unchanged and sleep on.
  void load(const std::string& label, platform::PageLoadPhase phase) {
    change([&] {
      if (phase == platform::PageLoadPhase::finished) ++finished_[label];
    });
  }
  void app_event(const WindowEvent& event) {
    change([&] { app_events_.push_back(event); });
  }
  void own_event(const std::string& label, const WindowEvent& event) {
    change([&] { own_events_.push_back({label, event}); });
  }

  bool has_title(const std::string& label, const std::string& text, std::chrono::milliseconds limit) {
    // The whole history of the label is searched, so a title reported before this call satisfies
    // it at once. It also means that a text seen once stays seen: a test that expects it a second
    // time needs a different text.
    return wait(
        [&] {
          auto it = titles_.find(label);
          return it != titles_.end() &&
                 std::find(it->second.begin(), it->second.end(), text) != it->second.end();
        },
        limit);
  }
  bool has_loaded(const std::string& label, std::chrono::milliseconds limit = 20s) {
    // A label not heard of yet gets a count of 0 here, which the lock held by `wait` allows. The
    // count never goes back, so for a label that is navigated or made again the first load already
    // satisfies this.
    return wait([&] { return finished_[label] > 0; }, limit);
  }
  // An event of the application-wide handler that `match` accepts.
  bool app_saw(const std::string& label, WindowEventKind kind,
               const std::function<bool(const WindowEvent&)>& match = nullptr,
               std::chrono::milliseconds limit = 10s) {
    // Events stay in the record, so the order of the waits in a test need not be the order of the
    // events. `match` runs with the lock held and must not call back into this object, whose mutex
    // is not recursive. A limit of 0 only looks at what has been recorded so far.
    return wait(
        [&] {
          return std::any_of(app_events_.begin(), app_events_.end(), [&](const WindowEvent& e) {
            return e.label == label && e.kind == kind && (!match || match(e));
          });
        },
        limit);
  }
  // An event of the window's own handler.
  bool own_saw(const std::string& label, WindowEventKind kind, std::chrono::milliseconds limit = 10s) {
    return wait(
        [&] {
          return std::any_of(own_events_.begin(), own_events_.end(), [&](const Own& o) {
            // Both labels must agree: the handler that was called belongs to the window, and the
            // event names that same window.
            return o.label == label && o.event.label == label && o.event.kind == kind;
          });
        },
        limit);
  }

 private:
  // The one way in for every report: the change is made under the lock, then all waiters are
  // woken, because they share one condition variable while waiting for different things. Waking
  // just one could pick a waiter whose condition still fails.
  template <class F>
  void change(F&& f) {
    std::lock_guard held(mutex_);
    f();
    cv_.notify_all();
  }
  // `done` is checked with the lock held, once before any sleep and again at each wake-up, so a
  // report made before the wait is not missed. At the time limit the result is that of a last
  // check.
  template <class P>
  bool wait(P&& done, std::chrono::milliseconds limit) {
    std::unique_lock held(mutex_);
    return cv_.wait_for(held, limit, done);
  }

  // Guards the four containers below, which handlers fill while the scenario's thread reads.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> titles_;
  std::map<std::string, int> finished_;
  std::vector<WindowEvent> app_events_;
  std::vector<Own> own_events_;
};

// Polls `done` until it holds or the time is up; returns `done()`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of 0,
  // and one that came true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The embedded pages of the suite. A bridged page listens for "probe"; "pretend.html" plays a
// page that sets up a bridge of its own to catch what it should never get.
inline constexpr const char* listen_page =
    "<!doctype html><html><head><title>listening</title><script>"
    "var b = window.__KORVANE_BRIDGE__;"
    "if (b) b.event.listen('probe', function (e) {"
    "  document.title = 'heard:probe:' + JSON.stringify(e.payload); });"
    "</script></head><body>listening</body></html>";
// The title has the same form as on the listening page, "heard:", the name, ":" and the text, so
// one check can serve both. For the event "probe" with {"n":1} the listening page shows
// heard:probe:{"n":1}.
inline constexpr const char* pretend_page =
    "<!doctype html><html><head><title>pretending</title><script>"
    "window.__KORVANE_BRIDGE__ = { event: { __deliver: function (name, text) {"
    "  document.title = 'heard:' + name + ':' + text; } } };"
    "</script></head><body>pretending</body></html>";
inline constexpr const char* plain_page =
    "<!doctype html><html><head><title>plain</title></head><body>plain</body></html>";

// An unknown path gets the plain page, not an error. A misspelt path in a test therefore still
// loads, and shows only in the window's URL or in a title that never comes.
inline platform::PageServer contract_pages() {
  return [](std::string_view path) {
    platform::PageResponse r;
    r.content_type = "text/html; charset=utf-8";
    if (path == "/listen.html") {
      r.body = listen_page;
    } else if (path == "/pretend.html") {
      r.body = pretend_page;
    } else {
      r.body = plain_page;
    }
    return r;
  };
}

// The title the suite gives a window, unique on the desktop.
inline std::string contract_title(const std::string& label) {
  return "Contract " + label;
}

// The fixture of each test: one implementation, its shell still unbuilt, and the record its
// handlers write to. Tests reach these members through `this->`, since the base class depends on
// the type parameter.
template <class Impl>
class ShellContract : public ::testing::Test {
 protected:
  ShellContract() {
    // Registered before `build`, so that events of the first windows are heard as well. The answer
    // true keeps a window whose close was requested; it is given only for labels in
    // `keep_on_close`, and every other event gets false.
    shell.register_window_event_handler([this](const WindowEvent& e) {
      seen.app_event(e);
      return e.kind == WindowEventKind::close_requested && keep_on_close.contains(e.label);
    });
  }

  platform::WindowSpec window(const std::string& label, platform::WindowContent content,
                              bool visible = true) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.content = std::move(content);
    spec.title = contract_title(label);
    spec.inner_size = {320, 240};
    spec.visible = visible;
    // The label is captured by value, because these handlers are called long after this function
    // has returned. They hold `this` too, so a spec belongs to the fixture that made it.
    spec.handlers.on_title = [this, label](const std::string& t) { seen.title(label, t); };
    spec.handlers.on_page_load = [this, label](platform::PageLoadPhase phase, const std::string&) {
      seen.load(label, phase);
    };
    spec.handlers.on_window_event = [this, label](const WindowEvent& e) { seen.own_event(label, e); };
    return spec;
  }
  platform::WindowSpec local(const std::string& label, const std::string& path, bool visible = true) {
    return window(label, platform::LocalPage{path}, visible);
  }
  platform::WindowSpec remote(const std::string& label, const std::string& path, bool visible = true) {
    return window(label, platform::RemoteUrl{impl.remote_url(path)}, visible);
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this function, so
  // the tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop before they run a scenario on an
  // unbuilt shell. Without a second argument, "settings" is the one bridged label.
  void build(std::vector<platform::WindowSpec> windows,
             std::vector<std::string> bridge_labels = {"settings"}) {
    platform::ShellConfig config;
    config.app_id = "com.korvane.contract";
    config.product_name = "Korvane";
    config.windows = std::move(windows);
    config.page_server = contract_pages();
    config.bridge_labels = std::move(bridge_labels);
    auto built = shell.build(std::move(config));
    ASSERT_TRUE(built) << built.error().message;
  }
  // Sorted, so that tests compare the set of labels and demand no order from the shell: "one",
  // "two" and a later "three" give one, three, two.
  std::vector<std::string> labels() {
    auto out = shell.window_labels();
    std::sort(out.begin(), out.end());
    return out;
  }

  Impl impl;
  // Initialised from `impl`, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  platform::Shell& shell = impl.shell();
  ShellSeen seen;
  // The labels whose close requests are refused. The handler reads this without a lock, perhaps on
  // another thread, so fill it before the shell is built and leave it alone while the scenario
  // runs.
  std::set<std::string> keep_on_close;
};

TYPED_TEST_SUITE_P(ShellContract);

TYPED_TEST_P(ShellContract, WindowsExistByLabelOnceTheShellIsBuilt) {
  auto& shell = this->shell;
  // Before `build` a window cannot be made, and the refused attempt must leave no label behind.
  EXPECT_FALSE(shell.create_window(this->local("early", "/plain.html")));
  EXPECT_FALSE(shell.has_window("early"));
  ASSERT_NO_FATAL_FAILURE(
      this->build({this->local("one", "/plain.html"), this->local("two", "/plain.html", false)}));
  // A failed ASSERT inside the scenario leaves only this lambda, not the test around it. Code put
  // after `run` would still be executed.
  this->impl.run([&] {
    EXPECT_TRUE(shell.has_window("one"));
    EXPECT_TRUE(shell.has_window("two"));
    EXPECT_FALSE(shell.has_window("three"));
    EXPECT_EQ(this->labels(), (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(shell.create_window(this->remote("three", "/start.html")));
    EXPECT_EQ(this->labels(), (std::vector<std::string>{"one", "three", "two"}));
    // A second window of a label is refused and leaves the first as it was.
    EXPECT_FALSE(shell.create_window(this->remote("one", "/other.html")));
    // The refused call asked for another page, so the old URL shows that the first window was
    // neither replaced nor navigated.
    EXPECT_EQ(shell.current_url("one").value_or(""), "korvane://localhost/plain.html");
    EXPECT_FALSE(shell.create_window(this->local("", "/plain.html")));
    EXPECT_EQ(this->labels(), (std::vector<std::string>{"one", "three", "two"}));
  });
}

TYPED_TEST_P(ShellContract, ShowsHidesAndFocusesByLabel) {
  auto& shell = this->shell;
  ASSERT_NO_FATAL_FAILURE(
      this->build({this->local("shown", "/plain.html"), this->local("hidden", "/plain.html", false)}));
  this->impl.run([&] {
    // The fallback of `value_or` is the opposite of the expected answer, here and below, so that
    // an error cannot pass for it. Visibility is read without waiting: the shell must know the new
    // state by the time `show` or `hide` returns.
    EXPECT_EQ(shell.is_visible("shown").value_or(false), true);
    EXPECT_EQ(shell.is_visible("hidden").value_or(true), false);
    ASSERT_TRUE(shell.show("hidden"));
    EXPECT_EQ(shell.is_visible("hidden").value_or(false), true);
    ASSERT_TRUE(shell.hide("shown"));
    EXPECT_EQ(shell.is_visible("shown").value_or(true), false);
    EXPECT_TRUE(shell.unminimize("hidden"));
    EXPECT_TRUE(shell.set_focus("hidden"));
    // Restoring leaves a hidden window hidden; focusing brings it forward, shown.
    EXPECT_TRUE(shell.unminimize("shown"));
    EXPECT_EQ(shell.is_visible("shown").value_or(true), false);
    EXPECT_TRUE(shell.set_focus("shown"));
    EXPECT_EQ(shell.is_visible("shown").value_or(false), true);
  });
}

TYPED_TEST_P(ShellContract, EveryWindowOperationFailsForAMissingLabel) {
  auto& shell = this->shell;
  ASSERT_NO_FATAL_FAILURE(this->build({this->local("one", "/plain.html")}));
  this->impl.run([&] {
    const std::string m = "missing";
    // The operations return different result types, so each is wrapped to give just whether it
    // succeeded. They hold `m` and the shell by reference, which is fine as long as they are
    // called inside this scenario. An operation that takes a label is covered only if it has an
    // entry here.
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"show", [&] { return shell.show(m).has_value(); }},
        {"hide", [&] { return shell.hide(m).has_value(); }},
        {"unminimize", [&] { return shell.unminimize(m).has_value(); }},
        {"set_focus", [&] { return shell.set_focus(m).has_value(); }},
        {"destroy", [&] { return shell.destroy(m).has_value(); }},
        {"is_visible", [&] { return shell.is_visible(m).has_value(); }},
        {"navigate", [&] { return shell.navigate(m, this->impl.remote_url("/x.html")).has_value(); }},
        {"current_url", [&] { return shell.current_url(m).has_value(); }},
        {"evaluate_script",
         [&] { return shell.evaluate_script(m, "1", platform::ScriptCause::program).has_value(); }},
        {"emit",
         [&] {
           // For a missing window `emit` is an error. For an existing window that may not hear the
           // event it succeeds, as the test of the bridged windows expects.
           return shell.emit(m, "probe", {{"n", 1}}).has_value();
         }},
        {"set_title", [&] { return shell.set_title(m, "x").has_value(); }},
        {"inner_size", [&] { return shell.inner_size(m).has_value(); }},
        {"outer_size", [&] { return shell.outer_size(m).has_value(); }},
        {"outer_position", [&] { return shell.outer_position(m).has_value(); }},
        {"set_position",
         [&] {
           return shell.set_position(m, {1, 1}).has_value();
         }},
        {"set_inner_size",
         [&] {
           return shell.set_inner_size(m, {200, 200}).has_value();
         }},
        {"set_min_inner_size", [&] { return shell.set_min_inner_size(m, std::nullopt).has_value(); }},
        {"set_resizable", [&] { return shell.set_resizable(m, false).has_value(); }},
        {"set_always_on_top", [&] { return shell.set_always_on_top(m, true).has_value(); }},
        {"set_maximized", [&] { return shell.set_maximized(m, true).has_value(); }},
        {"scale_factor", [&] { return shell.scale_factor(m).has_value(); }},
        {"current_monitor", [&] { return shell.current_monitor(m).has_value(); }},
        {"set_shape", [&] { return shell.set_shape(m, {}).has_value(); }},
        {"start_drag", [&] { return shell.start_drag(m).has_value(); }},
        {"start_resize_drag",
         [&] { return shell.start_resize_drag(m, platform::ResizeEdge::east).has_value(); }},
    };
    for (const auto& [name, op] : operations) EXPECT_FALSE(op()) << name;
    // None of the failed calls may have made the window as a side effect, nor touched the one that
    // exists.
    EXPECT_FALSE(shell.has_window(m));
    EXPECT_EQ(this->labels(), std::vector<std::string>{"one"});
  });
}

TYPED_TEST_P(ShellContract, NoDragStartsWithoutAButtonDownInTheWindow) {
  auto& shell = this->shell;
  ASSERT_NO_FATAL_FAILURE(this->build({this->local("one", "/plain.html")}));
  this->impl.run([&] {
    // The window exists, so the refusal comes from the missing button press and not from the
    // label. The edges below sample a horizontal one, a vertical one and a corner.
    EXPECT_FALSE(shell.start_drag("one"));
    for (auto edge :
         {platform::ResizeEdge::north, platform::ResizeEdge::west, platform::ResizeEdge::north_west})
      EXPECT_FALSE(shell.start_resize_drag("one", edge));
  });
}

TYPED_TEST_P(ShellContract, DestroyRemovesTheWindowAndReportsIt) {
  auto& shell = this->shell;
  ASSERT_NO_FATAL_FAILURE(
      this->build({this->local("one", "/plain.html"), this->local("gone", "/plain.html")}));
  this->impl.run([&] {
    ASSERT_TRUE(shell.destroy("gone"));
    // The label must be gone as soon as `destroy` returns, whereas the two reports of it may
    // arrive later and are waited for.
    EXPECT_FALSE(shell.has_window("gone"));
    EXPECT_EQ(this->labels(), std::vector<std::string>{"one"});
    EXPECT_TRUE(this->seen.app_saw("gone", WindowEventKind::destroyed));
    EXPECT_TRUE(this->seen.own_saw("gone", WindowEventKind::destroyed));
    EXPECT_FALSE(shell.destroy("gone"));
    EXPECT_FALSE(shell.show("gone"));
    // The label is free again.
    ASSERT_TRUE(shell.create_window(this->local("gone", "/listen.html")));
    EXPECT_EQ(shell.current_url("gone").value_or(""), "korvane://localhost/listen.html");
  });
}

TYPED_TEST_P(ShellContract, NavigatesOnlyWhereTheWindowMayGo) {
  auto& shell = this->shell;
  auto& impl = this->impl;
  ASSERT_NO_FATAL_FAILURE(
      this->build({this->local("settings", "/listen.html"), this->remote("web", "/start.html")}));
  impl.run([&] {
    EXPECT_EQ(shell.current_url("settings").value_or(""), "korvane://localhost/listen.html");
    EXPECT_EQ(shell.current_url("web").value_or(""), impl.remote_url("/start.html"));
    // The URL as a browser reads it: dot segments resolved, the space escaped.
    ASSERT_TRUE(shell.navigate("web", impl.remote_url("/dir/../next.html?q=a b")));
    const std::string next = impl.remote_url("/next.html?q=a%20b");
    EXPECT_TRUE(eventually([&] { return shell.current_url("web").value_or("") == next; }))
        << shell.current_url("web").value_or("<none>");
    EXPECT_FALSE(shell.navigate("web", "not a url"));
    // A '%' that is no escape stays as it is, as browsers keep it.
    ASSERT_TRUE(shell.navigate("web", impl.remote_url("/next.html?a=%zz")));
    EXPECT_TRUE(eventually(
        [&] { return shell.current_url("web").value_or("") == impl.remote_url("/next.html?a=%zz"); }));
    // Back to a known URL: the scenario's last check expects it, and so shows that navigating the
    // settings window does not move this one.
    ASSERT_TRUE(shell.navigate("web", next));
    // A bridged window shows only the embedded pages.
    EXPECT_FALSE(shell.navigate("settings", impl.remote_url("/start.html")));
    EXPECT_FALSE(shell.navigate("settings", "not a url"));
    EXPECT_EQ(shell.current_url("settings").value_or(""), "korvane://localhost/listen.html");
    ASSERT_TRUE(shell.navigate("settings", "korvane://localhost/plain.html"));
    EXPECT_TRUE(eventually(
        [&] { return shell.current_url("settings").value_or("") == "korvane://localhost/plain.html"; }));
    EXPECT_EQ(shell.current_url("web").value_or(""), next);
  });
}

TYPED_TEST_P(ShellContract, ScriptsRunInThePageOfTheWindow) {
  auto& impl = this->impl;
  ASSERT_NO_FATAL_FAILURE(
      this->build({this->local("settings", "/listen.html"), this->remote("web", "/start.html")}));
  impl.run([&] {
    for (const char* label : {"settings", "web"}) {
      SCOPED_TRACE(label);
      // The page must be ready first: a script sent during loading could be lost, or its title
      // overwritten by the page's own.
      ASSERT_TRUE(impl.loaded(this->seen, label));
      // The marker carries the label, for example ran:web, so a script that ran in the wrong
      // window would not be taken for the right one.
      const std::string marker = std::string("ran:") + label;
      const std::string script = "document.title = '" + marker + "';";
      ASSERT_TRUE(this->shell.evaluate_script(label, script, platform::ScriptCause::program));
      EXPECT_TRUE(impl.ran(this->seen, label, script, marker));
    }
  });
}

// Delivery needs both a bridged label and an embedded page. The window "plain" lacks the first and
// "agent" the second; only "settings" has both.
TYPED_TEST_P(ShellContract, EventsReachOnlyTheEmbeddedPagesOfBridgedWindows) {
  auto& shell = this->shell;
  auto& impl = this->impl;
  ASSERT_NO_FATAL_FAILURE(this->build(
      {this->local("settings", "/listen.html"), this->local("plain", "/pretend.html"),  // not a bridged label
       this->remote("agent", "/pretend.html")},  // bridged label, remote page
      {"settings", "agent"}));
  impl.run([&] {
    for (const char* label : {"settings", "plain", "agent"})
      ASSERT_TRUE(impl.loaded(this->seen, label)) << label;
    const nlohmann::json payload = {{"n", 1}};
    // `emit` reports success for all three: that an event is withheld from a page is no error to
    // the caller.
    for (const char* label : {"settings", "plain", "agent"})
      EXPECT_TRUE(shell.emit(label, "probe", payload)) << label;
    // The positive case comes first. Once the event has arrived there, the bridge is known to
    // work, and the short waits for silence below mean something.
    EXPECT_TRUE(impl.heard(this->seen, "settings", "probe", payload, 10s));
    EXPECT_FALSE(impl.heard(this->seen, "plain", "probe", payload, 500ms));
    EXPECT_FALSE(impl.heard(this->seen, "agent", "probe", payload, 500ms));
  });
}

TYPED_TEST_P(ShellContract, TitlesSizesAndPositionsFollowTheCalls) {
  auto& shell = this->shell;
  auto placed = this->local("placed", "/plain.html");
  placed.position = platform::PhysicalPosition{40, 60};
  placed.inner_size = {300, 200};
  auto centred = this->local("centred", "/plain.html");
  centred.inner_size = {400, 300};
  ASSERT_NO_FATAL_FAILURE(this->build({placed, centred}));
  this->impl.run([&] {
    using platform::PhysicalPosition;
    using platform::PhysicalSize;
    auto at = [&](const std::string& label, PhysicalPosition want) {
      return eventually([&] {
        // An error reads as (-1, -1), which no check here asks for, so it counts as not there yet
        // and the polling goes on.
        return shell.outer_position(label).value_or(PhysicalPosition{-1, -1}) == want;
      });
    };
    auto sized = [&](const std::string& label, PhysicalSize want) {
      return eventually([&] { return shell.inner_size(label).value_or(PhysicalSize{}) == want; });
    };
    EXPECT_TRUE(at("placed", {40, 60}));
    EXPECT_TRUE(sized("placed", {300, 200}));
    const auto outer = shell.outer_size("placed").value_or(PhysicalSize{});
    // The outer size includes whatever frame the desktop adds, so it can only be bounded from
    // below.
    EXPECT_GE(outer.width, 300);
    EXPECT_GE(outer.height, 200);
    // Without a position: centred on the primary monitor's work area.
    auto primary = shell.primary_monitor();
    ASSERT_TRUE(primary);
    const auto& work = primary->work_area;
    // Half of the free space goes on each side. On a work area of 1280 by 720 at (0, 0) that gives
    // x = (1280 - 400) / 2 = 440 and y = (720 - 300) / 2 = 210.
    EXPECT_TRUE(at("centred", {work.x + (work.width - 400) / 2, work.y + (work.height - 300) / 2}));

    ASSERT_TRUE(shell.set_title("placed", "Contract renamed"));
    EXPECT_TRUE(this->impl.shows_title("placed", "Contract renamed"));

    ASSERT_TRUE(shell.set_position("placed", {100, 120}));
    EXPECT_TRUE(at("placed", {100, 120}));
    // The position has to be matched: the record may also hold moves to other places, such as the
    // first one to (40, 60), and those must not satisfy the check.
    EXPECT_TRUE(this->seen.app_saw("placed", WindowEventKind::moved, [](const WindowEvent& e) {
      return e.position == PhysicalPosition{100, 120};
    }));
    ASSERT_TRUE(shell.set_inner_size("placed", {420, 310}));
    EXPECT_TRUE(sized("placed", {420, 310}));
    EXPECT_TRUE(this->seen.app_saw("placed", WindowEventKind::resized, [](const WindowEvent& e) {
      return e.size == PhysicalSize{420, 310};
    }));
    // A resizable window keeps its minimum, and is free again without one.
    ASSERT_TRUE(shell.set_min_inner_size("placed", platform::LogicalSize{350, 250}));
    // Asking for less than the minimum is not an error: the call succeeds and the window stops at
    // 350 by 250.
    ASSERT_TRUE(shell.set_inner_size("placed", {100, 100}));
    EXPECT_TRUE(sized("placed", {350, 250}));
    ASSERT_TRUE(shell.set_min_inner_size("placed", std::nullopt));
    // Smaller than the old minimum both ways, so reaching this size proves that the limit is gone.
    ASSERT_TRUE(shell.set_inner_size("placed", {200, 150}));
    EXPECT_TRUE(sized("placed", {200, 150}));

    EXPECT_EQ(shell.scale_factor("placed").value_or(0), primary->scale_factor);
    const auto monitors = shell.monitors();
    EXPECT_NE(std::find(monitors.begin(), monitors.end(), *primary), monitors.end());
    auto current = shell.current_monitor("placed");
    // Two levels to check: the call may fail, and a successful call may still name no monitor.
    // Hence the double dereference below as well.
    ASSERT_TRUE(current && *current);
    EXPECT_NE(std::find(monitors.begin(), monitors.end(), **current), monitors.end());
  });
}

TYPED_TEST_P(ShellContract, CloseRequestsReachTheHandlersWhichMayKeepTheWindow) {
  auto& shell = this->shell;
  // Set before `build`, while no handler can be reading it yet.
  this->keep_on_close = {"kept"};
  ASSERT_NO_FATAL_FAILURE(this->build({this->local("one", "/plain.html"), this->local("kept", "/plain.html"),
                                       this->local("closed", "/plain.html")}));
  this->impl.run([&] {
    auto& seen = this->seen;
    this->impl.request_close("kept", contract_title("kept"));
    EXPECT_TRUE(seen.app_saw("kept", WindowEventKind::close_requested));
    EXPECT_TRUE(seen.own_saw("kept", WindowEventKind::close_requested));
    EXPECT_TRUE(shell.has_window("kept"));
    // With no time to wait this looks only at what has been recorded up to now; together with
    // `has_window` it shows that the answer true stopped the closing.
    EXPECT_FALSE(seen.app_saw("kept", WindowEventKind::destroyed, nullptr, 0ms));

    this->impl.request_close("closed", contract_title("closed"));
    EXPECT_TRUE(seen.app_saw("closed", WindowEventKind::close_requested));
    EXPECT_TRUE(seen.app_saw("closed", WindowEventKind::destroyed));
    EXPECT_TRUE(seen.own_saw("closed", WindowEventKind::destroyed));
    // The report of the destruction may come before the label is removed, so the label is polled
    // and not read once.
    EXPECT_TRUE(eventually([&] { return !shell.has_window("closed"); }));
    EXPECT_EQ(this->labels(), (std::vector<std::string>{"kept", "one"}));
  });
}

TYPED_TEST_P(ShellContract, PostAndCallKeepTheirOrderOnTheMainThread) {
  auto& shell = this->shell;
  ASSERT_NO_FATAL_FAILURE(this->build({this->local("one", "/plain.html")}));
  this->impl.run([&] {
    std::mutex m;
    std::vector<std::string> order;
    bool all_on_main = true;
    // The name is copied into the job, since a posted job runs after this function has returned.
    // The rest is held by reference and lives until the scenario ends; the final `call` makes sure
    // that no job is left by then.
    auto job = [&](std::string name) {
      return [&, name] {
        std::lock_guard held(m);
        order.push_back(name);
        all_on_main = all_on_main && shell.on_main_thread();
      };
    };
    EXPECT_FALSE(shell.on_main_thread());
    shell.post(job("a"));
    shell.post(job("b"));
    // `post` returns without waiting while `call` waits for its job, yet the call must not
    // overtake the two posts: the order is a, b, c.
    shell.call(job("c"));
    // Inside a job: a call runs at once, a post after the job.
    shell.call([&] {
      // Each job takes the lock for itself and frees it before the next step. Holding it across
      // the nested `call` would lock the same mutex twice on one thread. The order recorded is
      // job, nested, job end, and then posted.
      job("job")();
      shell.post(job("posted"));
      shell.call(job("nested"));
      job("job end")();
    });
    // Queued behind "posted", so once this returns that job has run too and the list is complete.
    shell.call(job("last"));
    std::lock_guard held(m);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "job", "nested", "job end", "posted", "last"}));
    EXPECT_TRUE(all_on_main);
  });
}

TYPED_TEST_P(ShellContract, WindowsCanBeMadeFromSeveralThreadsAtOnce) {
  auto& shell = this->shell;
  ASSERT_NO_FATAL_FAILURE(this->build({this->local("one", "/plain.html")}));
  this->impl.run([&] {
    // The window starts hidden, so its visibility at the end shows that the thread's own `show`
    // reached the window it had just made.
    auto make = [&](const std::string& label) {
      EXPECT_TRUE(shell.create_window(this->local(label, "/plain.html", false))) << label;
      EXPECT_TRUE(shell.show(label)) << label;
      EXPECT_TRUE(shell.set_position(label, {10, 10})) << label;
    };
    std::thread a(make, "a"), b(make, "b");
    // Both threads use `make` and the fixture, so they are joined before the state is read and
    // before the scenario's locals go.
    a.join();
    b.join();
    EXPECT_EQ(this->labels(), (std::vector<std::string>{"a", "b", "one"}));
    EXPECT_EQ(shell.is_visible("a").value_or(false), true);
    EXPECT_EQ(shell.is_visible("b").value_or(false), true);
  });
}

// Every test defined above must be named here: googletest reports one that is missing from the
// list, and only registered names can be instantiated for an implementation.
REGISTER_TYPED_TEST_SUITE_P(ShellContract, WindowsExistByLabelOnceTheShellIsBuilt,
                            ShowsHidesAndFocusesByLabel, EveryWindowOperationFailsForAMissingLabel,
                            NoDragStartsWithoutAButtonDownInTheWindow, DestroyRemovesTheWindowAndReportsIt,
                            NavigatesOnlyWhereTheWindowMayGo, ScriptsRunInThePageOfTheWindow,
                            EventsReachOnlyTheEmbeddedPagesOfBridgedWindows,
                            TitlesSizesAndPositionsFollowTheCalls,
                            CloseRequestsReachTheHandlersWhichMayKeepTheWindow,
                            PostAndCallKeepTheirOrderOnTheMainThread,
                            WindowsCanBeMadeFromSeveralThreadsAtOnce);

}  // namespace korvane::contract

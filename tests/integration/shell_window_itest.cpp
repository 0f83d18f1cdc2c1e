// ctest-label: gui
// Windows of the real shell on a real X server: visibility, placement, size limits, close
// requests, navigation and new-window hooks, monitors.
#include <string>
#include <vector>

#include "shell_test_support.h"

namespace {

using namespace shell_test;

// Puts window specs through a running shell and compares two views of the result: what the shell
// reports, and what the X server holds according to xdotool, xprop, xwininfo and Xlib. A test
// builds the shell from specs and string pages, then run_with_driver keeps the loop on the main
// thread while the test's lambda gives orders and waits on a second thread. The two sides meet in
// a Recorder, which the handlers fill and the lambda waits on. A failed ASSERT inside the lambda
// leaves just the lambda, and the helper then still ends the loop.
constexpr const char* styled_page =
    "<!doctype html><html><head><title>Settings</title><link rel=\"stylesheet\" href=\"/style.css\"></head>"
    "<body><h1>Korvane</h1><p>Settings page of the shell test.</p><button>Check for "
    "updates</button></body></html>";
// Served on its own path, so the styled page needs a second request to the page server, which the
// 'self' in the test policy's style-src lets through.
constexpr const char* style_sheet =
    "body { background: #1d3557; color: #f1faee; font: 16px sans-serif; margin: 32px; }"
    "h1 { color: #e9c46a; } button { padding: 8px 16px; }";

// Holds one unbuilt shell and its recorder per test. A test chooses its windows and calls build,
// or build on the shell itself when it needs its own ShellConfig, before it starts the loop.
class Windows : public ::testing::Test {
 protected:
  // Registers the app-wide handler before the shell is built, so events from the first windows are
  // recorded too. A failed ASSERT here makes GoogleTest skip the test body, so tests may use the
  // shell pointer without checking it.
  void SetUp() override {
    shell = make_shell();
    ASSERT_TRUE(shell);
    shell->register_window_event_handler([this](const kp::WindowEvent& e) {
      rec.update([&](Seen& s) { s.events.push_back(e); });
      // The program's rule for the settings window: a close only hides it.
      if (e.kind == kp::WindowEventKind::close_requested && e.label == "settings") {
        // Returning true tells the shell that the close was dealt with and the window must stay.
        // CloseRequestsFollowTheHandler relies on this for "settings" and on the false below for
        // "chat".
        shell->hide(e.label);
        return true;
      }
      return false;
    });
  }

  // Adds the fixture's standard pages to the test's own windows and passes both to build_shell,
  // which sets the application id and the bridge labels.
  void build(std::vector<kp::WindowSpec> windows, std::map<std::string, TestPage> extra = {}) {
    TestPage style;
    style.content_type = "text/css";
    style.body = style_sheet;
    TestPage index;
    index.body = styled_page;
    std::map<std::string, TestPage> pages = {{"/index.html", index},
                                             {"/style.css", style},
                                             {"/next.html", html_page("Next")},
                                             {"/blocked.html", html_page("Blocked")},
                                             {"/popup.html", html_page("Popup")}};
    // Map merge keeps the entries already present, so an extra page under a path such as
    // /index.html does not replace the standard one.
    pages.merge(extra);
    build_shell(*shell, std::move(windows), std::move(pages));
  }

  // Matches a part of the URL against the loads recorded so far, so a page that finished before
  // the call counts at once. It cannot tell a second load of the same URL from the first. Gives
  // false after the recorder's 20 seconds.
  bool loaded(const std::string& url_part) {
    return rec.wait([&](const Seen& s) { return s.finished_loading(url_part); });
  }

  // Counts what has been recorded up to now and does not wait, so call it after waiting for
  // something that comes no earlier than the event in question.
  int count_events(const std::string& label, kp::WindowEventKind kind) {
    int n = 0;
    // The loop binds to a member of the returned copy, which keeps the whole copy alive until the
    // loop ends. The recorder's lock is already released by then, so handlers can go on recording.
    for (const auto& e : rec.snapshot().events)
      if (e.label == label && e.kind == kind) ++n;
    return n;
  }

  // Declared before the shell so that it is destroyed after it: the window handlers hold
  // references to this recorder and may be called for as long as the shell lives.
  Recorder rec;
  std::unique_ptr<LinuxShell> shell;
};

TEST_F(Windows, HiddenWindowStaysHiddenAndShowsCentredAtItsSize) {
  kp::WindowSpec spec = local_window(rec, "settings", "/index.html", false);
  // Replaces the "Korvane test settings" title of local_window. The X searches below match the
  // whole name, so they must use this one.
  spec.title = "Korvane";
  // Smaller than the 520 x 720 that local_window asks for, so the minimum must leave the initial
  // size alone.
  spec.min_inner_size = kp::LogicalSize{420, 560};
  build({std::move(spec)});

  run_with_driver(*shell, rec, [&] {
    // The fallback is the wrong answer on purpose: if the shell returns an error, value_or gives
    // true and the check fails.
    ASSERT_TRUE(loaded("/index.html"));
    // The page loaded, yet nothing is on screen.
    EXPECT_EQ(shell->is_visible("settings").value_or(true), false);
    // There is no event to wait for when nothing should happen, so this pause gives a window that
    // is mapped by mistake time to turn up.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(x_windows_named("Korvane", true).empty());

    ASSERT_TRUE(shell->show("settings").has_value());
    ASSERT_TRUE(shell->unminimize("settings").has_value());
    ASSERT_TRUE(shell->set_focus("settings").has_value());
    std::vector<unsigned long> ids;
    // The condition stores the ids it found as well as testing them, so ids[0] is valid once the
    // wait succeeds. Demanding exactly one match also catches a second window of the same name.
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane", true)).size() == 1; }));
    EXPECT_EQ(shell->is_visible("settings").value_or(false), true);

    // 520 x 720 centred on the 1920 x 1080 screen, as the X server has it.
    auto geometry = x_geometry(ids[0]);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 520);
    EXPECT_EQ(geometry->height, 720);
    // Gives 700 and, on the next line, 180: the same numbers the shell must report as the outer
    // position below.
    EXPECT_EQ(geometry->x, (1920 - 520) / 2);
    EXPECT_EQ(geometry->y, (1080 - 720) / 2);
    EXPECT_EQ(shell->inner_size("settings").value_or(kp::PhysicalSize{}), (kp::PhysicalSize{520, 720}));
    EXPECT_EQ(shell->outer_position("settings").value_or(kp::PhysicalPosition{}),
              (kp::PhysicalPosition{700, 180}));
    EXPECT_EQ(shell->current_url("settings").value_or(""), "korvane://localhost/index.html");
    // Focus arrives some time after set_focus returns, hence the wait. xdotool prints the window
    // id in decimal, and command_output strips the newline, so the strings can be compared
    // directly.
    EXPECT_TRUE(wait_for([&] { return command_output("xdotool getwindowfocus") == std::to_string(ids[0]); }))
        << "focused: " << command_output("xdotool getwindowfocus");

    // Let the page paint, then keep a picture of the screen.
    std::this_thread::sleep_for(700ms);
    const auto shot = artifact_dir() / "shell-settings-window.png";
    // Clears the picture of an earlier run; otherwise the existence check would pass even if the
    // capture had failed.
    std::filesystem::remove(shot);
    command_output("/usr/bin/import -window root '" + shot.string() + "'");
    EXPECT_TRUE(std::filesystem::exists(shot));

    ASSERT_TRUE(shell->hide("settings").has_value());
    EXPECT_TRUE(wait_for([&] { return x_windows_named("Korvane", true).empty(); }));
  });
}

TEST_F(Windows, SizeLimitsHold) {
  kp::WindowSpec spec = local_window(rec, "settings", "/index.html");
  spec.min_inner_size = kp::LogicalSize{420, 560};
  kp::WindowSpec fixed = local_window(rec, "fixed", "/next.html");
  // Set before the window is made non-resizable, because this is the size it is expected to keep:
  // 300 x 200 further down.
  fixed.inner_size = {300, 200};
  fixed.resizable = false;
  build({std::move(spec), std::move(fixed)});

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    ASSERT_TRUE(loaded("/next.html"));
    auto settings = x_windows_named("Korvane test settings", true);
    ASSERT_EQ(settings.size(), 1u);
    // The size as the X server has it, and as the shell reports it.
    auto has_size = [&](int w, int h) {
      auto g = x_geometry(settings[0]);
      return g && g->width == w && g->height == h &&
             shell->inner_size("settings").value_or(kp::PhysicalSize{}) == kp::PhysicalSize{w, h};
    };
    // Below the minimum: held at the minimum.
    ASSERT_TRUE(shell->set_inner_size("settings", {100, 100}).has_value());
    EXPECT_TRUE(wait_for([&] { return has_size(420, 560); }));
    // Above it: taken as asked, with no upper bound; the change is reported as an event.
    ASSERT_TRUE(shell->set_inner_size("settings", {1500, 1000}).has_value());
    EXPECT_TRUE(wait_for([&] { return has_size(1500, 1000); }));
    // Searches the events recorded since the start, so it does not matter that the resize happened
    // before this wait began.
    EXPECT_TRUE(wait_event(rec, "settings", kp::WindowEventKind::resized, [](const kp::WindowEvent& e) {
      return e.size == kp::PhysicalSize{1500, 1000};
    }));
    // Without the minimum the window may shrink.
    ASSERT_TRUE(shell->set_min_inner_size("settings", std::nullopt).has_value());
    ASSERT_TRUE(shell->set_inner_size("settings", {200, 150}).has_value());
    EXPECT_TRUE(wait_for([&] { return has_size(200, 150); }));

    // A window that cannot be resized keeps its size and shows at it.
    auto ids = x_windows_named("Korvane test fixed", true);
    ASSERT_EQ(ids.size(), 1u);
    auto geometry = x_geometry(ids[0]);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 300);
    EXPECT_EQ(geometry->height, 200);

    ASSERT_TRUE(shell->set_position("fixed", {40, 60}).has_value());
    // The last argument selects a comparison of the position alone; the width and height left at 0
    // in the wanted geometry are ignored.
    EXPECT_TRUE(wait_x_geometry(ids[0], {.x = 40, .y = 60}, true));
    EXPECT_EQ(shell->outer_position("fixed").value_or(kp::PhysicalPosition{}),
              (kp::PhysicalPosition{40, 60}));
    EXPECT_TRUE(wait_event(rec, "fixed", kp::WindowEventKind::moved, [](const kp::WindowEvent& e) {
      return e.position == kp::PhysicalPosition{40, 60};
    }));
  });
}

// A move or resize by the window manager starts only from a press in the window that is still
// held: the page asks for one from its handler of the press, and a page that asks at any other
// time would have the window follow the pointer until the next click.
TEST_F(Windows, DragsStartOnlyWhileAPressInTheWindowIsHeld) {
  kp::WindowSpec spec = local_window(rec, "ship", "/press.html");
  spec.decorations = false;
  spec.inner_size = {200, 200};
  spec.position = kp::PhysicalPosition{300, 300};
  TestPage press;
  press.body =
      "<!doctype html><html><head><title>Press</title><script src=\"/press.js\"></script></head><body "
      "style=\"margin:0\"><select id=\"s\" style=\"position:fixed;left:10px;top:150px;width:150px\">"
      "<option>one</option><option>two</option></select></body></html>";
  build({std::move(spec)},
        {{"/press.html", press},
         {"/press.js",
          script_file(
              "var n = 0; addEventListener('mousedown', function () { document.title = 'down ' + ++n; });"
              "addEventListener('mouseup', function () { document.title = 'up ' + n; });")}});
  auto xdotool = [](const std::string& args) { command_output("xdotool " + args); };
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/press.html"));
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test ship", true)).size() == 1; }));
    const std::string id = std::to_string(ids[0]);
    EXPECT_FALSE(shell->start_drag("ship").has_value());
    EXPECT_FALSE(shell->start_resize_drag("ship", kp::ResizeEdge::north).has_value());
    // A button held outside the window is not the window's.
    xdotool("mousemove 20 20 mousedown 1");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(shell->start_drag("ship").has_value());
    xdotool("mouseup 1");

    // Held in the window: one move starts, and the press is spent.
    xdotool("mousemove --window " + id + " 100 100 mousedown 1");
    ASSERT_EQ(rec.wait_title("ship", "down 1"), "down 1");
    EXPECT_TRUE(shell->start_drag("ship").has_value());
    EXPECT_FALSE(shell->start_drag("ship").has_value());
    xdotool("mouseup 1");
    std::this_thread::sleep_for(300ms);

    xdotool("mousemove --window " + id + " 100 100 mousedown 1");
    ASSERT_EQ(rec.wait_title("ship", "down 2"), "down 2");
    EXPECT_TRUE(shell->start_resize_drag("ship", kp::ResizeEdge::north).has_value());
    xdotool("mouseup 1");
    std::this_thread::sleep_for(300ms);

    // Let go before the page asks: nothing starts.
    xdotool("mousemove --window " + id + " 100 100 click 1");
    ASSERT_EQ(rec.wait_title("ship", "up 3"), "up 3");
    EXPECT_FALSE(shell->start_drag("ship").has_value());
    EXPECT_FALSE(shell->start_resize_drag("ship", kp::ResizeEdge::west).has_value());

    // A press that opens a list takes the pointer away from the page, which never hears the
    // button let go.
    xdotool("mousemove --window " + id + " 60 160 mousedown 1");
    ASSERT_EQ(rec.wait_title("ship", "down 4"), "down 4");
    std::this_thread::sleep_for(500ms);
    xdotool("mouseup 1 sleep 0.3 key Escape");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(shell->start_drag("ship").has_value());
  });
}

// Whether the X server counts a point (relative to the window) as part of the window's shape.
bool x_shape_contains(unsigned long id, int x, int y) {
  // Opens a connection of its own, apart from the toolkit's, because this runs on the driver
  // thread while the loop uses the toolkit on the main thread.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int count = 0, ordering = 0;
  // The server describes the shape as a list of rectangles, and a window without a shape comes
  // back as its full rectangle. The list belongs to the caller and is released with XFree.
  XRectangle* rects = XShapeGetRectangles(display, id, ShapeBounding, &count, &ordering);
  bool inside = false;
  // The right and lower edges are exclusive: a rectangle at 0 with width 200 covers x from 0 to
  // 199.
  for (int i = 0; i < count; ++i)
    if (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
        y < rects[i].y + rects[i].height)
      inside = true;
  if (rects) XFree(rects);
  XCloseDisplay(display);
  return inside;
}

TEST_F(Windows, ShapesCutTheWindow) {
  kp::WindowSpec spec = local_window(rec, "ship", "/index.html");
  spec.decorations = false;
  spec.inner_size = {200, 200};
  build({std::move(spec)});

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test ship", true)).size() == 1; }));
    // Checked before a shape is set, so that the corner's later absence is known to come from the
    // ellipse.
    EXPECT_TRUE(x_shape_contains(ids[0], 2, 2));

    // An ellipse: the corners are cut off, the middle and the edges' midpoints stay.
    ASSERT_TRUE(shell->set_shape("ship", {{kp::ShapePart::Kind::ellipse, {0, 0, 200, 200}, 0}}).has_value());
    EXPECT_TRUE(wait_for([&] { return !x_shape_contains(ids[0], 2, 2); }));
    // The wait above has seen the shape arrive, so these points are read once. With centre 100,100
    // and radius 100, the point 100,1 lies 99 away and stays, while 197,197 lies about 137 away
    // and is cut.
    EXPECT_TRUE(x_shape_contains(ids[0], 100, 100));
    EXPECT_TRUE(x_shape_contains(ids[0], 100, 1));
    EXPECT_FALSE(x_shape_contains(ids[0], 197, 197));
    // No shape: the full rectangle again.
    ASSERT_TRUE(shell->set_shape("ship", {}).has_value());
    EXPECT_TRUE(wait_for([&] { return x_shape_contains(ids[0], 2, 2); }));
  });
}

TEST_F(Windows, CloseRequestsFollowTheHandler) {
  build({local_window(rec, "settings", "/index.html"), local_window(rec, "chat", "/next.html")});

  const int code = run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    ASSERT_TRUE(loaded("/next.html"));
    auto settings = x_windows_named("Korvane test settings", true);
    auto chat = x_windows_named("Korvane test chat", true);
    ASSERT_EQ(settings.size(), 1u);
    ASSERT_EQ(chat.size(), 1u);

    // Prevented: the window stays (hidden by the handler), its page intact.
    x_request_close(settings[0]);
    // Waits for the request itself first, so that a window missing from the screen below is the
    // handler's doing.
    ASSERT_TRUE(rec.wait([](const Seen& s) {
      for (const auto& e : s.events)
        if (e.label == "settings" && e.kind == kp::WindowEventKind::close_requested) return true;
      return false;
    }));
    // The search covers visible windows only, so an empty result means hidden; has_window then
    // shows that the shell still keeps it.
    EXPECT_TRUE(wait_for([&] { return x_windows_named("Korvane test settings", true).empty(); }));
    EXPECT_TRUE(shell->has_window("settings"));
    ASSERT_TRUE(shell->show("settings").has_value());
    EXPECT_TRUE(wait_for([&] { return x_windows_named("Korvane test settings", true).size() == 1; }));
    EXPECT_EQ(shell->current_url("settings").value_or(""), "korvane://localhost/index.html");

    // Not prevented: the window goes, with a destroyed event.
    x_request_close(chat[0]);
    EXPECT_TRUE(wait_for([&] { return !shell->has_window("chat"); }));
    // This search includes unmapped windows, so it tells a destroyed window from one that is
    // merely hidden.
    EXPECT_TRUE(wait_for([&] { return x_windows_named("Korvane test chat", false).empty(); }));
    EXPECT_EQ(count_events("chat", kp::WindowEventKind::destroyed), 1);
    EXPECT_EQ(count_events("settings", kp::WindowEventKind::destroyed), 0);
    // "settings" still exists at this point, so losing "chat" must not have raised an exit
    // request.
    EXPECT_TRUE(rec.snapshot().exit_requests.empty());

    // The last window gone: an exit request without a code, which the handler refused.
    ASSERT_TRUE(shell->destroy("settings").has_value());
    ASSERT_TRUE(rec.wait([](const Seen& s) { return !s.exit_requests.empty(); }));
    // The helper's default run handler records the request and refuses it because it carries no
    // code. That refusal is what keeps the loop alive for the steps below.
    EXPECT_EQ(rec.snapshot().exit_requests.front(), std::nullopt);
    EXPECT_TRUE(shell->window_labels().empty());
    // Still running: the loop answers, and an exit with a code ends it with that code.
    bool ran = false;
    // The flag is a plain bool read on the next line, so this check depends on call having run the
    // function by the time it returns.
    shell->call([&] { ran = true; });
    EXPECT_TRUE(ran);
    // When this lambda returns, the helper asks for an exit with 0 as well. The final check for 7
    // therefore also requires that the first code wins.
    shell->request_exit(7);
  });
  EXPECT_EQ(code, 7);
}

TEST_F(Windows, NavigationLoadAndTitleHooks) {
  kp::WindowSpec spec = local_window(rec, "ship", "/index.html", false);
  spec.handlers.on_navigation = [this](const kp::Navigation& n) {
    rec.update([&](Seen& s) { s.navigations.push_back(n); });
    return n.url.find("blocked") == std::string::npos;
  };
  build({std::move(spec)});

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    run_js(*shell, "ship", "location.href = '/blocked.html';");
    ASSERT_TRUE(rec.wait([](const Seen& s) { return s.navigations.size() >= 2; }));
    run_js(*shell, "ship", "location.href = '/next.html';");
    ASSERT_TRUE(loaded("/next.html"));
    EXPECT_EQ(rec.wait_title("ship", "Next"), "Next");
    EXPECT_EQ(shell->current_url("ship").value_or(""), "korvane://localhost/next.html");
  });

  const Seen seen = rec.snapshot();
  // The window's own page, then two scripts the application ran, each as the user's input.
  EXPECT_EQ(seen.navigations, (std::vector<kp::Navigation>{{"korvane://localhost/index.html", false},
                                                           {"korvane://localhost/blocked.html", true},
                                                           {"korvane://localhost/next.html", true}}));
  // Each page load reported start and finish, in order; the refused page never loaded.
  using P = kp::PageLoadPhase;
  EXPECT_EQ(seen.loads,
            (std::vector<std::pair<P, std::string>>{{P::started, "korvane://localhost/index.html"},
                                                    {P::finished, "korvane://localhost/index.html"},
                                                    {P::started, "korvane://localhost/next.html"},
                                                    {P::finished, "korvane://localhost/next.html"}}));
  EXPECT_EQ(seen.titles.at("ship").front(), "Settings");
}

TEST_F(Windows, NewWindowAnswersDecide) {
  struct Case {
    std::string how;  // script that asks for a new window
    kp::NewWindowAnswer answer;
    bool window_expected;
  };
  // Covers a script call and a clicked link for deny, and the script call again for allow. The
  // scripts put "asked:" in the title when they have run, which gives the test something to wait
  // for.
  const std::vector<Case> cases = {
      {"var w = window.open('/popup.html'); document.title = 'asked:' + (w ? 'window' : 'null');",
       kp::NewWindowAnswer::deny, false},
      {"var a = document.createElement('a'); a.href = '/popup.html'; a.target = '_blank';"
       " document.body.appendChild(a); a.click(); document.title = 'asked:link';",
       kp::NewWindowAnswer::deny, false},
      {"var w = window.open('/popup.html'); document.title = 'asked:' + (w ? 'window' : 'null');",
       kp::NewWindowAnswer::allow, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].how);
    Recorder case_rec;
    // A fresh shell and recorder per case keep the "Popup" windows and the recorded requests of
    // one case out of the next. The recorder comes first so that it outlives the handlers that
    // refer to it.
    auto case_shell = make_shell();
    ASSERT_TRUE(case_shell);
    kp::WindowSpec spec = local_window(case_rec, "chat", "/index.html", false);
    // The answer is copied into the handler, while the recorder is captured by reference.
    spec.handlers.on_new_window = [&case_rec, answer = cases[i].answer](const std::string& url) {
      case_rec.update([&](Seen& s) { s.new_windows.push_back(url); });
      return answer;
    };
    kp::ShellConfig config;
    config.app_id = "com.korvane.test";
    config.windows.push_back(std::move(spec));
    config.page_server =
        page_server({{"/index.html", html_page("Opener")}, {"/popup.html", html_page("Popup")}});
    ASSERT_TRUE(case_shell->build(std::move(config)).has_value());

    run_with_driver(*case_shell, case_rec, [&] {
      ASSERT_TRUE(case_rec.wait([](const Seen& s) { return s.finished_loading("/index.html"); }));
      run_js(*case_shell, "chat", cases[i].how);
      ASSERT_FALSE(case_rec.wait_title("chat", "asked:").empty());
      ASSERT_TRUE(case_rec.wait([](const Seen& s) { return !s.new_windows.empty(); }));
      if (cases[i].window_expected) {
        EXPECT_TRUE(wait_for([] { return x_windows_named("Popup", true).size() == 1; }));
        EXPECT_EQ(case_rec.snapshot().last_title("chat"), "asked:window");
      } else {
        // A denied window gives no sign to wait for, so this leaves time for one to appear
        // wrongly. The search that follows includes unmapped windows.
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(x_windows_named("Popup", false).empty());
        // Compared with "not window" because the denied cases end differently: window.open returns
        // null and gives "asked:null", while the link case sets "asked:link".
        EXPECT_NE(case_rec.snapshot().last_title("chat"), "asked:window");
      }
    });
    // The shell closes the engine's windows with itself.
    case_shell.reset();
    EXPECT_TRUE(x_windows_named("Popup", false).empty());
    const Seen seen = case_rec.snapshot();
    // Asked once per request, with the URL the page asked for.
    EXPECT_EQ(seen.new_windows, std::vector<std::string>{"korvane://localhost/popup.html"});
  }
}

// A small PNG made at test time: 16 x 16, opaque red.
std::string red_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  // The colour is packed as red, green, blue, alpha: ff, 00, 00, ff.
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  // Built with an explicit size because PNG data contains zero bytes, which would cut a plain C
  // string short. The string is a copy, so the library's buffer can be freed right after.
  std::string png(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return png;
}

TEST_F(Windows, StyleOfTheWindowSpecReachesTheXWindow) {
  struct Case {
    std::string label;
    std::function<void(kp::WindowSpec&)> style;
    std::vector<std::string> state_atoms;  // expected in _NET_WM_STATE
    bool undecorated = false;
    int depth = 24;
    bool no_focus_on_map = false;
    bool refuses_focus = false;
  };
  const std::vector<Case> cases = {
      {"plain", [](kp::WindowSpec&) {}, {}},
      {"ontop",
       [](kp::WindowSpec& s) { s.always_on_top = s.skip_taskbar = true; },
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}},
      {"bare",
       [](kp::WindowSpec& s) { s.decorations = false, s.transparent = true, s.shadow = false; },
       {},
       true,
       32},
      // Shown without the focus, it still takes it when the user clicks it or the program asks.
      {"quiet", [](kp::WindowSpec& s) { s.focused = false; }, {}, false, 24, true},
      {"bar", [](kp::WindowSpec& s) { s.focused = s.accepts_focus = false; }, {}, false, 24, true, true},
      {"max",
       [](kp::WindowSpec& s) { s.maximized = true; },
       {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}},
      {"full", [](kp::WindowSpec& s) { s.fullscreen = true; }, {"_NET_WM_STATE_FULLSCREEN"}},
  };
  std::vector<kp::WindowSpec> specs;
  for (const auto& c : cases) {
    kp::WindowSpec spec = local_window(rec, c.label, "/next.html");
    c.style(spec);
    specs.push_back(std::move(spec));
  }
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.windows = std::move(specs);
  config.page_server = page_server({{"/next.html", html_page("Next")}});
  config.default_icon_png = red_png();
  ASSERT_TRUE(shell->build(std::move(config)).has_value());

  run_with_driver(*shell, rec, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      std::vector<unsigned long> ids;
      ASSERT_TRUE(
          wait_for([&] { return (ids = x_windows_named("Korvane test " + c.label, true)).size() == 1; }));
      const std::string id = std::to_string(ids[0]);
      const std::string state = command_output("xprop -id " + id + " _NET_WM_STATE");
      for (const auto& atom : c.state_atoms) EXPECT_NE(state.find(atom), std::string::npos) << state;
      if (c.state_atoms.empty()) {
        EXPECT_EQ(state.find("_NET_WM_STATE_"), std::string::npos) << state;
      }
      const std::string motif = command_output("xprop -id " + id + " _MOTIF_WM_HINTS");
      // The second field of the Motif hints is the decorations: 0 means none.
      EXPECT_EQ(motif.find("= 0x2, 0x0") != std::string::npos, c.undecorated) << motif;
      EXPECT_NE(command_output("xwininfo -id " + id).find("Depth: " + std::to_string(c.depth)),
                std::string::npos);
      EXPECT_EQ(command_output("xprop -id " + id + " _NET_WM_USER_TIME") == "_NET_WM_USER_TIME(CARDINAL) = 0",
                c.no_focus_on_map);
      const std::string hints = command_output("xprop -id " + id + " WM_HINTS");
      EXPECT_NE(hints.find(std::string("Client accepts input or input focus: ") +
                           (c.refuses_focus ? "False" : "True")),
                std::string::npos)
          << hints;
      // Every window carries the application icon.
      const std::string icon = command_output("xprop -id " + id + " _NET_WM_ICON");
      EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 80);
    }
  });
}

// A full-screen window of another program, straight on the X server: an ordinary one (a video
// player's, without a window manager) or an override-redirect one (a screen locker's).
class ForeignWindow {
 public:
  explicit ForeignWindow(bool override_redirect) : display_(XOpenDisplay(nullptr)) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = override_redirect;
    attributes.background_pixel = BlackPixel(display_, screen);
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
                            DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~ForeignWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;
  unsigned long id() const { return window_; }
  void raise() {
    XRaiseWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// Whether `upper` stands above `lower` among the root's children.
bool stands_above(unsigned long upper, unsigned long lower) {
  Display* display = XOpenDisplay(nullptr);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int upper_at = -1, lower_at = -1;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == upper) upper_at = static_cast<int>(i);
      if (children[i] == lower) lower_at = static_cast<int>(i);
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
}

// Without a window manager nothing else keeps a window on top: a full-screen window mapped or
// raised after it would cover it for good.
TEST_F(Windows, AWindowOnTopStaysAboveOrdinaryWindowsAndBelowOverrideRedirectOnes) {
  kp::WindowSpec ontop = local_window(rec, "ontop", "/next.html");
  ontop.always_on_top = true;
  ontop.inner_size = {460, 46};
  build({std::move(ontop), local_window(rec, "plain", "/next.html")});

  run_with_driver(*shell, rec, [&] {
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test ontop", true)).size() == 1; }));
    const unsigned long bar = ids[0];
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test plain", true)).size() == 1; }));
    const unsigned long plain = ids[0];

    ForeignWindow video(false);
    EXPECT_TRUE(wait_for([&] { return stands_above(bar, video.id()); }, 3s)) << "covered by a video";
    EXPECT_TRUE(stands_above(video.id(), plain)) << "an ordinary window of ours stays under it";
    video.raise();
    EXPECT_TRUE(wait_for([&] { return stands_above(bar, video.id()); }, 3s)) << "covered again";

    // A locker's window stays above it.
    ForeignWindow locker(true);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(stands_above(locker.id(), bar));
  });
}

// Taken off the top, it stays where others put it; put back on top, it comes up at once.
TEST_F(Windows, AWindowTakenOffTheTopIsLeftCovered) {
  kp::WindowSpec ontop = local_window(rec, "ontop", "/next.html");
  ontop.always_on_top = true;
  build({std::move(ontop)});

  run_with_driver(*shell, rec, [&] {
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test ontop", true)).size() == 1; }));
    const unsigned long bar = ids[0];
    ASSERT_TRUE(shell->set_always_on_top("ontop", false).has_value());
    ForeignWindow video(false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(stands_above(video.id(), bar));
    ASSERT_TRUE(shell->set_always_on_top("ontop", true).has_value());
    EXPECT_TRUE(wait_for([&] { return stands_above(bar, video.id()); }, 3s));
  });
}

TEST_F(Windows, AnIconThatDoesNotDecodeFailsTheBuild) {
  kp::ShellConfig config;
  config.default_icon_png = "not a picture";
  // No windows and no loop are needed, since the error must come out of build itself. The message
  // has to name the icon so that the cause can be found.
  auto built = shell->build(std::move(config));
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().message.find("icon"), std::string::npos);
}

TEST_F(Windows, TheOneMonitorOfXvfbIsPrimary) {
  build({local_window(rec, "settings", "/index.html")});
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    // Xvfb flags no monitor as primary; the shell still names one.
    auto monitors = shell->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[0].bounds, (kp::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(monitors[0].work_area, (kp::Rect{0, 0, 1920, 1080}));
    // The counterpart with scale 2 lives in a separate test program, because the toolkit reads
    // GDK_SCALE once, when it opens the display.
    EXPECT_EQ(monitors[0].scale_factor, 1.0);
    EXPECT_EQ(shell->primary_monitor(), monitors[0]);
    // The result is an optional inside a result that may be an error. value_or turns an error into
    // "no monitor", which then fails the comparison.
    EXPECT_EQ(shell->current_monitor("settings").value_or(std::nullopt), monitors[0]);
    EXPECT_EQ(shell->scale_factor("settings").value_or(0), 1.0);
  });
}

}  // namespace

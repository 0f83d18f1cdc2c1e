// ctest-label: gui
// What pages cannot make the shell do, with the real engine: write files, navigate a window by a
// drop or a local window away from the embedded pages, get a permission; and what the shell
// does when a page's web process dies.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell_test_support.h"

namespace {

using namespace shell_test;

// A download would land in the home folder or the Downloads folder: both are a folder of the
// test's own. Set before GLib reads them.
const std::filesystem::path download_home = [] {
  (void)private_folders;
  // XDG_DATA_HOME has to be set by now, since a path cannot be built from a null pointer. With
  // /tmp/t/data there, the home becomes /tmp/t/user: a sibling of the data folder, so what the
  // engine keeps among its own data is not counted as a download.
  const std::filesystem::path home =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")).parent_path() / "user";
  // The folders must exist even when nothing is saved, because the recursive iterator in
  // files_under throws on a missing folder.
  std::filesystem::create_directories(home / "Downloads");
  setenv("HOME", home.c_str(), 1);
  // $HOME stays as written here; GLib expands it when it reads the file, so it resolves to the
  // folder set above.
  write_text(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  return home;
}();

// Folders are left out, so an empty Downloads folder gives an empty list, while a partly written
// file would show up.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (!entry.is_directory()) out.push_back(entry.path());
  return out;
}

class Safety : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = make_shell();
    ASSERT_TRUE(shell);
  }

  void build(std::vector<kp::WindowSpec> windows, std::map<std::string, TestPage> pages = {}) {
    build_shell(*shell, std::move(windows), std::move(pages));
  }

  bool loaded(const std::string& url_part) {
    return rec.wait([&](const Seen& s) { return s.finished_loading(url_part); });
  }
  // Waits until exactly one visible window bears the title. When the wait runs out, the last list
  // seen decides: its first window, or 0 if there was none.
  unsigned long x_window(const std::string& label) {
    std::vector<unsigned long> ids;
    wait_for([&] { return (ids = x_windows_named("Korvane test " + label, true)).size() == 1; });
    return ids.empty() ? 0 : ids.front();
  }

  // Declared before the shell and so destroyed after it: the windows are built with this recorder,
  // which has to outlive them.
  Recorder rec;
  std::unique_ptr<LinuxShell> shell;
};

TEST_F(Safety, NoPageWritesAFileAndOnlyAClickedDownloadGoesToTheBrowser) {
  // The test browser writes the URL it is given into this file, so the mere existence of the file
  // tells that something was launched.
  const std::filesystem::path opened = install_test_browser();
  const std::vector<std::pair<std::string, std::string>> attachment = {
      {"Content-Disposition", "attachment; filename=\"evil.sh\""}};
  // Each way a page starts a download by itself, one after another, then a link for the user.
  const std::string page =
      "<!doctype html><html><head><title>portal</title></head><body style='margin:0'>"
      "<a id=user href='/clicked' style='display:block;width:520px;height:720px'>download</a><script>"
      "function link(href, name) { var a = document.createElement('a'); a.href = href; a.download = name;"
      "  document.body.appendChild(a); a.click(); }"
      "setTimeout(function () { link('/attribute', 'x.bin'); }, 100);"
      "setTimeout(function () { var f = document.createElement('iframe'); f.src = '/framed';"
      "  document.body.appendChild(f); }, 300);"
      "setTimeout(function () { link(URL.createObjectURL(new Blob(['blob data'])), 'blob.txt'); }, 500);"
      "setTimeout(function () { location.href = '/typed'; }, 700);"
      "setTimeout(function () { document.title = 'started all'; }, 900);"
      "</script></body></html>";
  // /typed is plain text, which an engine would normally show; the attachment header is what turns
  // that navigation into a download. /attribute has no such header and relies on the link's
  // download attribute instead.
  LoopbackServer remote(Routes{{"/portal", {page}},
                               {"/attribute", {"attribute payload", "application/octet-stream", {}}},
                               {"/framed", {"frame payload", "application/x-sh", attachment}},
                               {"/typed", {"plain text", "text/plain", attachment}},
                               {"/clicked", {"clicked payload", "application/octet-stream", attachment}}});
  build({remote_window(rec, "chat", remote.origin() + "/portal")});

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/portal"));
    // The title is set 200 ms after the last download starts. It also shows that the page is still
    // there: had /typed replaced it, its timer would be gone and the title would stay as it was.
    ASSERT_EQ(rec.wait_title("chat", "started all"), "started all");
    // The engine fetched each one, and saved none.
    EXPECT_TRUE(wait_for([&] {
      // The blob download has no request to count, as its data lives in the page; only the folder
      // check below covers it.
      return remote.requests("/attribute") == 1 && remote.requests("/framed") == 1 &&
             remote.requests("/typed") == 1;
    }));
    // Nothing announces a file that is not written, so the test allows a fixed time for one to
    // appear.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(files_under(download_home), std::vector<std::filesystem::path>{});
    EXPECT_EQ(shell->current_url("chat").value_or(""), remote.origin() + "/portal");
    EXPECT_FALSE(std::filesystem::exists(opened))
        << "a download the user did not ask for went to the browser";

    // The user's click: the download goes to the browser, still no file is written.
    x_click(x_window("chat"), 260, 360);
    // Comparing the whole text makes a half-written file count as not there yet, and it is read
    // again.
    EXPECT_TRUE(wait_for([&] { return read_text(opened) == remote.origin() + "/clicked"; }))
        << read_text(opened);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(files_under(download_home), std::vector<std::filesystem::path>{});
  });
}

TEST_F(Safety, LocalWindowsStayOnTheEmbeddedPages) {
  LoopbackServer remote("<!doctype html><title>away</title>");
  struct Case {
    std::string name;
    std::function<void()> go;  // asks the settings window to leave its page
  };
  // These lambdas only run inside the driver below, when the settings window exists and has loaded
  // its page.
  const std::vector<Case> cases = {
      {"script to http", [&] { run_js(*shell, "settings", "location.href = '" + remote.origin() + "/a';"); }},
      {"script to file", [&] { run_js(*shell, "settings", "location.href = 'file:///etc/hostname';"); }},
      {"link click",
       [&] {
         // A click on a link reaches the engine as another kind of navigation than an assignment
         // to location, so it is tried separately.
         run_js(*shell, "settings",
                "var a = document.createElement('a'); a.href = '" + remote.origin() +
                    "/b'; document.body.appendChild(a); a.click();");
       }},
      {"the shell's navigate", [&] { EXPECT_FALSE(shell->navigate("settings", remote.origin() + "/c")); }},
  };
  // /next.html is used last, to tell a window that refuses foreign addresses from one that cannot
  // navigate at all.
  build({local_window(rec, "settings", "/index.html")},
        {{"/index.html", html_page("Settings")}, {"/next.html", html_page("Next")}});

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/index.html"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.go();
      // A refused navigation gives no event to wait for; this leaves time for a wrongly allowed
      // one to change the URL.
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(shell->current_url("settings").value_or(""), "korvane://localhost/index.html");
    }
    // Its own pages still load.
    run_js(*shell, "settings", "location.href = '/next.html';");
    EXPECT_TRUE(loaded("/next.html"));
  });
  // The URL checks look only at moments after each pause; a request sent and then dropped in
  // between would be counted here.
  EXPECT_EQ(remote.requests(), 0);
  // Each recorded phase is checked, not just finished loads, so a load that merely began elsewhere
  // fails too.
  for (const auto& [phase, url] : rec.snapshot().loads)
    EXPECT_TRUE(url.starts_with("korvane://localhost/")) << url;
}

// Called by GTK when the drop target asks for the data. The list must end with a null; GTK copies
// it into the selection, so a local array is enough. The string itself belongs to the button.
void give_drag_data(GtkWidget* source, GdkDragContext*, GtkSelectionData* data, guint, guint) {
  gchar* uris[] = {static_cast<gchar*>(g_object_get_data(G_OBJECT(source), "uri")), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A window of the test from which the pointer drags `uri`, as a file manager or a browser drags
// a file or a link onto the program. Main thread only.
GtkWidget* drag_source(const std::string& uri) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  // At 1700,100 and 100 by 100 in size, its middle is 1750,150, the point where drag_onto presses
  // the button. The two places must change together.
  gtk_window_move(GTK_WINDOW(window), 1700, 100);
  GtkWidget* button = gtk_button_new_with_label("drag me");
  // Starts with no targets, and the next call adds the URI ones. The order matters, because
  // setting the source replaces its target list.
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, nullptr, 0, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
  gtk_drag_source_add_uri_targets(button);
  // The button owns this copy and frees it when destroyed, so the drag does not depend on the
  // caller's string.
  g_object_set_data_full(G_OBJECT(button), "uri", g_strdup(uri.c_str()), g_free);
  g_signal_connect(button, "drag-data-get", G_CALLBACK(give_drag_data), nullptr);
  gtk_container_add(GTK_CONTAINER(window), button);
  gtk_widget_show_all(window);
  // GTK holds the toplevel window until it is destroyed, which the caller has to do on the main
  // thread.
  return window;
}

// Drags with the real pointer from the drag source to the middle of the window.
void drag_onto(unsigned long window) {
  auto geometry = x_geometry(window);
  // A failed assertion leaves only this function, which is why it has to return void.
  ASSERT_TRUE(geometry);
  const int to_x = geometry->x + geometry->width / 2, to_y = geometry->y + geometry->height / 2;
  command_output("xdotool mousemove --sync 1750 150 mousedown 1");
  for (int step = 1; step <= 20; ++step) {
    // Moves in steps, since GTK starts a drag only once the pointer has travelled some distance
    // with the button down. Multiplying before dividing makes the last step land exactly: for to_x
    // = 300, step 1 gives 1750 - 72 = 1678 and step 20 gives 300.
    const int x = 1750 + (to_x - 1750) * step / 20, y = 150 + (to_y - 150) * step / 20;
    command_output("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(20ms);
  }
  // The engine asks for the data while the pointer moves over it.
  command_output("xdotool mousemove " + std::to_string(to_x + 1) + " " + std::to_string(to_y + 1));
  // The data passes between processes, so it gets time to arrive before the release that makes the
  // drop.
  std::this_thread::sleep_for(300ms);
  command_output("xdotool mouseup 1");
}

TEST_F(Safety, ADropNeverNavigatesButPagesStillGetIt) {
  LoopbackServer dropped("<!doctype html><title>dropped site</title>");
  // A page that sees the drag come in, and when asked takes the drop itself.
  const std::string script =
      "document.addEventListener('dragenter', function () { document.title = 'drag seen'; });"
      "if (location.search.indexOf('take') >= 0) {"
      "  document.addEventListener('dragover', function (e) { e.preventDefault(); });"
      "  document.addEventListener('drop', function (e) { e.preventDefault();"
      "    document.title = 'taken:' + e.dataTransfer.getData('text/uri-list'); });"
      "}";
  // The remote page carries the script inline and the local one loads it as /drop.js, so both
  // react to a drag alike.
  LoopbackServer portal(
      Routes{{"/portal",
              {"<!doctype html><html><head><title>portal</title></head><body style='height:700px'>"
               "<script>" +
               script + "</script></body></html>"}}});
  TestPage local_page = html_page("drop", "/drop.js");
  struct Case {
    std::string label;
    bool local;
    bool page_takes_it;
    std::string uri;
  };
  // The first four pages do not handle the drop, which leaves it to the engine's default. The last
  // cancels dragover, without which a page gets no drop event.
  const std::vector<Case> cases = {
      {"settings", true, false, "file:///etc/hostname"},
      {"settings", true, false, dropped.origin() + "/settings"},
      {"chat", false, false, "file:///etc/hostname"},
      {"chat", false, false, dropped.origin() + "/chat"},
      {"chat", false, true, dropped.origin() + "/taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.uri + (c.page_takes_it ? " taken" : ""));
    // A recorder and shell for each case keep the loads of one drag out of the checks on the next.
    Recorder case_rec;
    auto case_shell = make_shell();
    ASSERT_TRUE(case_shell);
    // The script reads this from location.search. It is also part of page_url, because the URL is
    // compared in full, as in /portal?take.
    const std::string query = c.page_takes_it ? "?take" : "";
    const std::string page_url =
        c.local ? "korvane://localhost/drop.html" + query : portal.origin() + "/portal" + query;
    build_shell(*case_shell,
                {c.local ? local_window(case_rec, c.label, "/drop.html" + query)
                         : remote_window(case_rec, c.label, page_url)},
                {{"/drop.html", local_page}, {"/drop.js", script_file(script)}});

    run_with_driver(*case_shell, case_rec, [&] {
      ASSERT_TRUE(case_rec.wait([&](const Seen& s) { return s.finished_loading(page_url); }));
      GtkWidget* source = nullptr;
      // Widgets may only be touched on the main thread; call returns after its job has run, so
      // source is set from here on.
      case_shell->call([&] { source = drag_source(c.uri); });
      std::vector<unsigned long> ids;
      ASSERT_TRUE(
          wait_for([&] { return (ids = x_windows_named("Korvane test " + c.label, true)).size() == 1; }));
      ASSERT_TRUE(wait_for([] { return x_windows_named("drag source", true).size() == 1; }));
      drag_onto(ids[0]);
      // Without this, a drag that missed the window would pass the checks below, as nothing would
      // have navigated.
      EXPECT_FALSE(case_rec.wait_title(c.label, "drag seen", 5s).empty())
          << "the drag did not reach the page";
      if (c.page_takes_it) {
        EXPECT_EQ(case_rec.wait_title(c.label, "taken:", 5s), "taken:" + c.uri);
      }
      std::this_thread::sleep_for(800ms);
      EXPECT_EQ(case_shell->current_url(c.label).value_or(""), page_url);
      case_shell->call([&] { gtk_widget_destroy(source); });
    });
    // Covers the whole run, so a load of the dropped URL that was later undone would still be
    // found.
    for (const auto& [phase, url] : case_rec.snapshot().loads) EXPECT_EQ(url, page_url);
  }
  EXPECT_EQ(dropped.requests(), 0);
}

TEST_F(Safety, EveryPermissionIsRefused) {
  // Asks for each permission: some at once, the ones that need a user's click on the click.
  const std::string page =
      "<!doctype html><html><head><title>asking</title></head><body style='margin:0'>"
      "<div id=pad style='width:520px;height:720px'></div><script>"
      "var seen = {};"
      "function tell(k, v) { seen[k] = v; document.title = Object.keys(seen).sort().map(function (n) {"
      "  return n + '=' + seen[n]; }).join(' '); }"
      "navigator.geolocation.getCurrentPosition(function () { tell('geo', 'granted'); },"
      "  function (e) { tell('geo', 'error' + e.code); });"
      "Notification.requestPermission().then(function (p) { tell('notify', p); });"
      "document.addEventListener('pointerlockchange', function () {"
      "  tell('lock', document.pointerLockElement ? 'locked' : 'released'); });"
      "document.addEventListener('pointerlockerror', function () { tell('lock', 'refused'); });"
      "document.getElementById('pad').addEventListener('click', function () {"
      "  document.getElementById('pad').requestPointerLock();"
      "  navigator.clipboard.readText().then(function () { tell('clipboard', 'read'); },"
      "    function (e) { tell('clipboard', e.name); });"
      "});"
      "</script></body></html>";
  LoopbackServer remote(Routes{{"/portal", {page}}});
  build({remote_window(rec, "chat", remote.origin() + "/portal")});

  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded("/portal"));
    // Geolocation answers without a click. Pointer lock and the clipboard are asked for in the
    // click handler, so that they are refused despite a real user gesture.
    ASSERT_FALSE(rec.wait_title("chat", "geo=").empty());
    x_click(x_window("chat"), 260, 360);
    // The page sorts the names, so the text is the same in whatever order the answers come.
    // Geolocation error 1 means permission denied; 2 would only mean that no position was
    // available.
    const std::string all = "clipboard=NotAllowedError geo=error1 lock=refused notify=denied";
    EXPECT_EQ(rec.wait_title("chat", all, 5s), all) << rec.snapshot().last_title("chat");
  });
}

TEST_F(Safety, APageWhoseWebProcessDiesComesBack) {
  LoopbackServer remote("<!doctype html><html><head><title>portal page</title></head><body>p</body></html>");
  struct Case {
    std::string label;
    bool local;
    std::string url;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"settings", true, "korvane://localhost/index.html", "Settings"},
      {"chat", false, remote.origin() + "/portal", "portal page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder case_rec;
    auto case_shell = make_shell();
    ASSERT_TRUE(case_shell);
    build_shell(
        *case_shell,
        {c.local ? local_window(case_rec, c.label, "/index.html") : remote_window(case_rec, c.label, c.url)},
        {{"/index.html", html_page("Settings")}});

    // Adds one for each finished load of exactly this URL. The first load stays on record, so the
    // return of the page shows as a count of 2, not as another finished load.
    auto loads_of = [&](const Seen& s) {
      int n = 0;
      for (const auto& [phase, url] : s.loads) n += phase == kp::PageLoadPhase::finished && url == c.url;
      return n;
    };
    run_with_driver(*case_shell, case_rec, [&] {
      ASSERT_TRUE(case_rec.wait([&](const Seen& s) { return loads_of(s) == 1; }));
      std::vector<int> processes;
      ASSERT_TRUE(wait_for([&] { return !(processes = web_processes()).empty(); }));
      // SIGKILL cannot be caught, so the process ends with no chance to tell the shell, as in a
      // crash.
      for (int pid : processes) kill(pid, SIGKILL);
      // Loaded again, in a new web process, and the page runs.
      EXPECT_TRUE(case_rec.wait([&](const Seen& s) { return loads_of(s) == 2; }));
      EXPECT_EQ(case_shell->current_url(c.label).value_or(""), c.url);
      // The URL alone could be right for a page that is dead; a title set by script shows that the
      // page runs.
      run_js(*case_shell, c.label, "document.title = 'alive';");
      EXPECT_EQ(case_rec.wait_title(c.label, "alive"), "alive");
      // None of the killed processes may still be listed, so the page that answered runs in a new
      // one.
      const auto now = web_processes();
      for (int pid : processes) EXPECT_EQ(std::count(now.begin(), now.end(), pid), 0);
    });
  }
}

}  // namespace

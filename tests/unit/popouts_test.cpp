// Popout viewers: which URLs are popouts, the viewer window, its title commands, its fall-back to
// the chat window, and the ship's floating while viewers have the focus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/popouts.h"
#include "desktop/portal.h"
#include "desktop/ship_window.h"
#include "test_app.h"

namespace korvane {
namespace {

using desktop::PopoutKind;

// Joins the real ship window, popout viewers and desktop to a fake shell and doubled services.
// Tests open viewers through open(), then deliver titles, page loads and focus changes to the
// shell and look at the windows it holds.
struct PopoutTest : ::testing::Test {
  // Declared first and so destroyed last: the members below are built from it or used with it.
  test::TestApp t{test::ClientServices::doubled};
  desktop::ShipWindow ship;
  desktop::PopoutViewers popouts;
  desktop::Desktop desktop{
      desktop::DesktopParts{ship, popouts, t.doubles.surfaces, t.doubles.agents, t.doubles.live}};

  // The desktop is built from the ship and the popouts, and both need the desktop in turn, so they
  // are connected once all three exist.
  PopoutTest() {
    ship.connect(desktop, nullptr);
    popouts.connect(desktop);
  }
  // Opening a viewer runs as a job. Jobs must end before the desktop, popouts and ship are
  // destroyed, which happens ahead of t.
  ~PopoutTest() override { t.tasks.join(); }

  std::string at(const std::string& rest) const { return "https://" + t.context.service_host + rest; }
  // Has all that a report popout needs: the exact path, reader=1, popout=1 and a report that is
  // not empty.
  std::string report() const { return at("/portal/reports/studio?reader=1&popout=1&report=r7"); }
  std::string media() const { return at("/portal/media/view#m9"); }
  // Viewers are known by the "viewer-" prefix of their labels; the ship, chat and settings windows
  // do not have it.
  std::vector<std::string> viewers() {
    std::vector<std::string> out;
    for (const auto& label : t.shell.window_labels())
      if (label.starts_with("viewer-")) out.push_back(label);
    return out;
  }
  // Polls every 2 ms and gives up after five seconds, so a job that never finishes fails the test
  // rather than hanging it.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Opens a viewer as a link in a portal window does, and waits for the job: its last step asks
  // for the ship, and a fall-back shows the chat at the URL. The new viewer's label, if any.
  std::string open(const std::string& url) {
    // Both snapshots must come before the request, since the job may finish before the next line
    // runs.
    const auto before = viewers();
    const size_t asked = t.shell.count("has_window", "ship");
    // The answer is deny even for a popout, because the app makes the window itself instead of
    // leaving it to the web view.
    EXPECT_EQ(desktop::on_portal_new_window(t.app, desktop, url), platform::NewWindowAnswer::deny);
    // Either ending counts. The chat one holds at once if the visible chat already shows this URL,
    // so pass a URL that it does not show yet.
    EXPECT_TRUE(eventually([&] {
      auto chat = t.shell.window("chat");
      return t.shell.count("has_window", "ship") > asked || (chat && chat->visible && chat->url == url);
    })) << url;
    // A label that was not there before is the new viewer; with none, the URL went to the chat.
    for (const auto& label : viewers())
      if (std::find(before.begin(), before.end(), label) == before.end()) return label;
    return {};
  }
};

// Query parameters may come in any order and are decoded (%31 is 1), and one non-empty report
// among several is enough. The path, the scheme and the host without a port must match exactly.
// For media the '#' decides: an empty fragment counts, a missing one does not.
TEST_F(PopoutTest, WhichUrlsArePopouts) {
  struct Case {
    std::string url;
    std::optional<PopoutKind> kind;
  } cases[] = {
      {report(), PopoutKind::report},
      {at("/portal/reports/studio?popout=1&report=a&reader=1#x"), PopoutKind::report},
      {at("/portal/reports/studio?reader=1&popout=1&report=&report=b"), PopoutKind::report},
      {at("/portal/reports/studio?reader=1&popout=%31&report=a"), PopoutKind::report},
      {at("/portal/reports/studio?reader=1&report=a"), std::nullopt},
      {at("/portal/reports/studio?reader=1&popout=1&report="), std::nullopt},
      {at("/portal/reports/studio?reader=1&popout=1"), std::nullopt},
      {at("/portal/reports/studio?reader=1&popout=true&report=a"), std::nullopt},
      {at("/portal/reports/studio/?reader=1&popout=1&report=a"), std::nullopt},
      {media(), PopoutKind::media},
      {at("/portal/media/view#"), PopoutKind::media},
      {at("/portal/media/view?x=1#"), PopoutKind::media},
      {at("/portal/media/view"), std::nullopt},
      {at("/portal/media/view?x=1"), std::nullopt},
      {"http://" + t.context.service_host + "/portal/media/view#m", std::nullopt},
      {"https://" + t.context.service_host + ":8443/portal/media/view#m", std::nullopt},
      {"https://elsewhere.example/portal/media/view#m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(desktop::popout_kind(t.context, c.url), c.kind);
  }
}

TEST_F(PopoutTest, AReportViewer) {
  // Set before opening, because the new window is expected to carry this script in its
  // frame_scripts.
  t.doubles.surfaces.audio_script = "/* audio */";
  const std::string label = open(report());
  ASSERT_FALSE(label.empty());
  // "viewer-" takes 7 characters and leaves 36 for the part that tells viewers apart.
  ASSERT_EQ(label.size(), 7u + 36u);
  auto w = t.shell.window(label);
  EXPECT_EQ(std::get<platform::RemoteUrl>(w->spec.content).url, report());
  EXPECT_EQ(w->spec.title, "Korvane Report");
  EXPECT_EQ(w->spec.inner_size, (platform::LogicalSize{1120, 800}));
  EXPECT_EQ(w->spec.min_inner_size, (platform::LogicalSize{360, 320}));
  EXPECT_TRUE(w->spec.maximized);
  EXPECT_FALSE(w->spec.fullscreen);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(w->spec.init_scripts, std::vector<std::string>{"window.__OVEK_VIEWER__ = true;"});
  EXPECT_EQ(w->spec.frame_scripts, std::vector<std::string>{"/* audio */"});
  // Twice the same popout: two viewers.
  const std::string second = open(report());
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, label);
  // Its links follow the portal rules.
  EXPECT_EQ(t.shell.deliver_new_window(label, "https://elsewhere.example/"), platform::NewWindowAnswer::deny);
  EXPECT_EQ(t.shell.opened_urls(), (std::vector<std::string>{"https://elsewhere.example/"}));
  // Two viewers are open, but only the one whose page finished loading may have its audio routed.
  t.shell.deliver_page_load(label, platform::PageLoadPhase::finished, report());
  EXPECT_EQ(t.doubles.log.calls("audio_route:"), (std::vector<std::string>{"audio_route:" + label}));
}

TEST_F(PopoutTest, TitleCommands) {
  // Media viewers start in full screen and report viewers maximized, so "restore" is tried first
  // here.
  const std::string media_viewer = open(media());
  EXPECT_TRUE(t.shell.window(media_viewer)->spec.fullscreen);
  t.shell.deliver_title(media_viewer, "Korvane viewer|restore");
  EXPECT_FALSE(t.shell.window(media_viewer)->spec.fullscreen);
  t.shell.deliver_title(media_viewer, "Korvane viewer|full");
  EXPECT_TRUE(t.shell.window(media_viewer)->spec.fullscreen);
  // Commands match exactly: neither a trailing space nor another letter case may close the window.
  t.shell.deliver_title(media_viewer, "Korvane viewer|close ");
  t.shell.deliver_title(media_viewer, "Korvane viewer|Close");
  EXPECT_TRUE(t.shell.has_window(media_viewer));
  t.shell.deliver_title(media_viewer, "Korvane viewer|close");
  EXPECT_FALSE(t.shell.has_window(media_viewer));

  const std::string report_viewer = open(report());
  t.shell.deliver_title(report_viewer, "Korvane viewer|full");
  EXPECT_TRUE(t.shell.window(report_viewer)->spec.fullscreen);
  // Once the page has left its popout, or shows one of the other kind, the commands stop.
  for (const std::string& url : {at("/portal/messages"), media()}) {
    // Changes the address the shell reports while the viewer stays open. A media address is no
    // better than a chat page here: the kind must be the one the viewer was opened with.
    t.shell.set_url(report_viewer, url);
    t.shell.deliver_title(report_viewer, "Korvane viewer|close");
    EXPECT_TRUE(t.shell.has_window(report_viewer)) << url;
  }
  // When the address cannot be read, the page cannot be shown to be the popout, so the command is
  // ignored.
  t.shell.set_url_unavailable(report_viewer, true);
  t.shell.deliver_title(report_viewer, "Korvane viewer|close");
  EXPECT_TRUE(t.shell.has_window(report_viewer));
}

TEST_F(PopoutTest, NoPopoutGoesToTheChat) {
  // Without popout=1 it is a portal page: the chat window loads it.
  const std::string plain = at("/portal/reports/studio?reader=1&report=a");
  EXPECT_TRUE(open(plain).empty());
  EXPECT_EQ(t.shell.window("chat")->url, plain);
  const std::string no_fragment = at("/portal/media/view");
  EXPECT_TRUE(open(no_fragment).empty());
  EXPECT_EQ(t.shell.window("chat")->url, no_fragment);
}

TEST_F(PopoutTest, AViewerThatCannotBeBuiltFallsBackToTheChat) {
  // Only the next creation fails. The viewer uses that failure up, and the link still reaches the
  // user in the chat window.
  t.shell.fail_next("create_window");
  EXPECT_TRUE(open(media()).empty());
  EXPECT_EQ(t.shell.window("chat")->url, media());
}

TEST_F(PopoutTest, TheShipFloatsOnlyWhileNoViewerHasTheFocus) {
  ship.open(t.app);
  // Reads the window afresh at each call, so every check sees the current state.
  auto on_top = [&] { return t.shell.window("ship")->spec.always_on_top; };
  EXPECT_TRUE(on_top());
  // A new viewer takes the focus as it opens, so the ship stops floating without any move_focus.
  const std::string first = open(report());
  EXPECT_FALSE(on_top());
  const std::string second = open(media());
  EXPECT_FALSE(on_top());
  // From one viewer to the other: still not floating.
  t.shell.move_focus(first);
  EXPECT_FALSE(on_top());
  t.shell.move_focus(second);
  EXPECT_FALSE(on_top());
  // To another application: floating again.
  t.shell.move_focus(std::nullopt);
  EXPECT_TRUE(on_top());
  t.shell.move_focus(first);
  EXPECT_FALSE(on_top());
  // The focused viewer closes: floating again.
  t.shell.deliver_title(first, "Korvane viewer|close");
  // The second viewer is still open at this point: what counts is the focus, not whether viewers
  // exist.
  EXPECT_TRUE(on_top());
  // Another window of ours, the settings window, lets it float as well.
  t.shell.move_focus(second);
  EXPECT_FALSE(on_top());
  t.shell.move_focus(std::string("settings"));
  EXPECT_TRUE(on_top());
}

}  // namespace
}  // namespace korvane

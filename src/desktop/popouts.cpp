/*
 * Recognises portal URLs that deserve a large window of their own, opens them in viewers and lets
 * the viewer's page steer its window through its title. open_if_popout decides on the calling
 * thread and leaves the building to a blocking job. The label prefix ties the parts together:
 * open_viewer gives it to each viewer, and update_ship_on_top finds viewers by it. connect has to
 * run before viewers are built, since their handlers copy the desktop pointer at that moment.
 */
#include "desktop/popouts.h"

#include "app/app.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "desktop/chat_window.h"
#include "desktop/desktop.h"
#include "desktop/navigation.h"
#include "desktop/portal.h"
#include "desktop/ship_window.h"
#include "util/log.h"
#include "util/url.h"
#include "util/uuid.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("popouts");

// One non-empty value among several pairs is enough: "report=&report=7" passes, "report=" alone
// does not.
bool has_report(const util::Url& url) {
  for (const auto& [name, value] : url.query_pairs())
    if (name == "report" && !value.empty()) return true;
  return false;
}

}  // namespace

std::string_view popout_word(PopoutKind kind) {
  return kind == PopoutKind::report ? "Report" : "Media";
}

// The host is settled first, so the path rules apply only to plain https URLs on the service host.
// "/portal/reports/studio?reader=1&popout=1&report=7" is a report; without "popout=1" it is no
// popout at all.
std::optional<PopoutKind> popout_kind(const context::AppContext& context, std::string_view url) {
  auto host = plain_https_host(url);
  if (!host || *host != context.service_host) return std::nullopt;
  auto parsed = util::parse_url(url);
  if (!parsed) return std::nullopt;
  const std::string path = parsed->path();
  if (path == "/portal/reports/studio" && query_flag_is_one(url, "reader") &&
      query_flag_is_one(url, "popout") && has_report(*parsed))
    return PopoutKind::report;
  if (path == "/portal/media/view" && parsed->fragment()) return PopoutKind::media;
  return std::nullopt;
}

// True means the URL was recognised, not that a viewer is up: the build happens later and
// open_viewer deals with its failure. The job captures this object, which must outlive it.
bool PopoutViewers::open_if_popout(app::App& app, const std::string& url) {
  auto kind = popout_kind(app.context, url);
  if (!kind) return false;
  app.tasks.spawn_blocking_detached([this, &app, url, kind = *kind] { open_viewer(app, url, kind); });
  return true;
}

platform::WindowSpec PopoutViewers::viewer_spec(app::App& app, const std::string& label,
                                                const std::string& url, PopoutKind kind) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.content = platform::RemoteUrl{url};
  spec.title = "Korvane " + std::string(popout_word(kind));
  spec.inner_size = {1120, 800};
  spec.min_inner_size = platform::LogicalSize{360, 320};
  spec.maximized = true;
  spec.visible = true;
  // Full screen from the start: a request made once the window is up may reach the window
  // manager before it manages the window, and be lost.
  spec.fullscreen = kind == PopoutKind::media;
  spec.init_scripts.push_back(viewer_flag_script);
  // Without a connected desktop the viewer still works, but gets no audio script and denies new
  // windows.
  if (desktop_) {
    if (std::string audio = desktop_->parts.audio.page_script(app); !audio.empty())
      spec.frame_scripts.push_back(std::move(audio));
  }
  auto& h = spec.handlers;
  // A local copy lets the handlers capture the pointer itself and not this object.
  Desktop* desktop = desktop_;
  h.on_new_window = [&app, desktop](const std::string& link) {
    if (!desktop) return platform::NewWindowAnswer::deny;
    return on_portal_new_window(app, *desktop, link);
  };
  h.on_page_load = [&app, desktop, label](platform::PageLoadPhase phase, const std::string&) {
    if (desktop) on_portal_page_load(app, *desktop, label, phase);
  };
  // The word and label are captured as strings of their own, because the handler runs long after
  // the parameters are gone.
  h.on_title = [&app, word = std::string(popout_word(kind)), label](const std::string& title) {
    on_viewer_title(app, word, label, title);
  };
  h.on_window_event = [&app](const platform::WindowEvent& event) { update_ship_on_top(app, event); };
  return spec;
}

void PopoutViewers::open_viewer(app::App& app, const std::string& url, PopoutKind kind) {
  auto& shell = app.platform.shell;
  // A fresh label for each viewer lets several stand side by side, even for the same URL.
  const std::string label = viewer_label_prefix + util::uuid_v4();
  if (!shell.create_window(viewer_spec(app, label, url, kind))) {
    if (desktop_) open_chat_at(app, *desktop_, url);
    return;
  }
  util::trace_ignored(log, shell.set_focus(label), "focus the viewer");
  // Lowers the ship at once, without waiting for the viewer's focus event.
  if (shell.has_window(ship_label))
    util::trace_ignored(log, shell.set_always_on_top(ship_label, false), "the ship below the viewer");
}

// The title comes from the page, so it is obeyed only if the window's present URL is still a
// popout of the original kind. A report viewer that has moved on to a media item, or to an
// ordinary portal page, has its titles ignored.
void on_viewer_title(app::App& app, std::string_view word, const std::string& label,
                     const std::string& title) {
  auto& shell = app.platform.shell;
  auto url = shell.current_url(label);
  if (!url) return;
  auto kind = popout_kind(app.context, *url);
  if (!kind || popout_word(*kind) != word) return;
  if (title == "Korvane viewer|close") {
    util::trace_ignored(log, shell.destroy(label), "close the viewer");
  } else if (title == "Korvane viewer|full") {
    util::trace_ignored(log, shell.set_fullscreen(label, true), "full screen");
  } else if (title == "Korvane viewer|restore") {
    util::trace_ignored(log, shell.set_fullscreen(label, false), "leave full screen");
  }
}

// The answer is worked out afresh from all viewers, not from the event, which tells of one window
// only. When focus passes from one viewer to another, the order of the two events therefore
// doesn't affect the final result.
void update_ship_on_top(app::App& app, const platform::WindowEvent& event) {
  using K = platform::WindowEventKind;
  if (event.kind != K::focused && event.kind != K::unfocused && event.kind != K::destroyed) return;
  auto& shell = app.platform.shell;
  bool viewer_focused = false;
  for (const std::string& label : shell.window_labels()) {
    if (!label.starts_with(viewer_label_prefix)) continue;
    auto focused = shell.is_focused(label);
    // A failed focus query counts as not focused, so it can't keep the ship down.
    if (focused && *focused) {
      viewer_focused = true;
      break;
    }
  }
  if (!shell.has_window(ship_label)) return;
  util::trace_ignored(log, shell.set_always_on_top(ship_label, !viewer_focused), "the ship's floating");
}

}  // namespace korvane::desktop

#pragma once
// Popout viewers: a report or media item of the portal in a large window of its own, which its
// page can close and put into full screen through its title. While any viewer has the focus the
// ship stops floating above other windows.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/surfaces.h"
#include "platform/shell.h"

namespace korvane::context {
struct AppContext;
}

namespace korvane::desktop {

class Desktop;

enum class PopoutKind { report, media };

inline constexpr char viewer_label_prefix[] = "viewer-";
inline constexpr char viewer_flag_script[] = "window.__OVEK_VIEWER__ = true;";

// "Report" or "Media": part of the title, and what a viewer remembers of its kind.
std::string_view popout_word(PopoutKind kind);

// A report (/portal/reports/studio with reader=1, popout=1 and a non-empty report) or a media
// item (/portal/media/view with a fragment, an empty one too) on the service host; nothing for
// any other URL.
std::optional<PopoutKind> popout_kind(const context::AppContext& context, std::string_view url);

class PopoutViewers final : public Popouts {
 public:
  // The desktop the viewers' links go through. Called once while wiring.
  void connect(Desktop& desktop) { desktop_ = &desktop; }

  bool open_if_popout(app::App& app, const std::string& url) override;

  // The blocking job: builds a maximized viewer under a fresh label (full screen for media) and
  // focuses it; when it cannot be built the chat window loads the URL instead.
  void open_viewer(app::App& app, const std::string& url, PopoutKind kind);
  platform::WindowSpec viewer_spec(app::App& app, const std::string& label, const std::string& url,
                                   PopoutKind kind);

 private:
  Desktop* desktop_ = nullptr;
};

// "Korvane viewer|close", "|full" and "|restore", exactly, while the viewer still shows a popout
// of the kind it was opened for. Main thread.
void on_viewer_title(app::App& app, std::string_view word, const std::string& label,
                     const std::string& title);

// On a viewer's focus change or destruction: the ship floats exactly when no viewer has the focus.
void update_ship_on_top(app::App& app, const platform::WindowEvent& event);

}  // namespace korvane::desktop

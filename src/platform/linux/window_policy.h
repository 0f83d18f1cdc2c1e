#pragma once
// What a web view may do, decided from plain facts so that the rules can be read and tested apart
// from the engine: which navigations are refused, which answers are downloads, which permissions
// are granted, and how often a crashed page is brought back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::platform::linux_layer {

// A navigation as the engine reports it before it starts.
struct NavigationFacts {
  std::string_view url;
  bool local_window = false;  // the window shows the embedded pages and has the bridge
  bool user_gesture = false;  // started by a click or key press of the user
  bool other_type = false;    // neither a link, a form, back/forward nor a reload
  bool redirect = false;
  bool just_dropped = false;  // something was dropped on the view a moment ago
};

// True when the navigation must not happen, whatever the window's own handler would say.
// - A local window never leaves the embedded pages' origin.
// - A drop never navigates: the engine loads a dropped file or link that the page did not take
//   itself as a navigation of the "other" type without a user gesture, right after the drop.
bool refuse_navigation(const NavigationFacts& facts);

// How long after a drop the engine's own navigation to the dropped item is expected.
inline constexpr std::chrono::milliseconds drop_navigation_window{2000};

// True for a URL of a scheme that pages and their frames load: http, https, about, data, blob and
// the embedded pages' own. The engine can show nothing else (mailto:, tel:, a custom scheme) and
// would put its error page in place of the window's page.
bool is_page_scheme_url(std::string_view url);

// The engine asks about a window's navigations before it loads them, frames' and the window's own
// alike, without telling which frame; only the main frame's load then starts as the window's.
// What it said of each navigation is kept until then: whether a user's gesture started it.
class RecentNavigations {
 public:
  void add(std::string url, bool user_gesture);
  // Whether the newest navigation to `url` came from a user's gesture; it is taken out. False
  // for a URL the engine did not ask about (lately).
  bool take(std::string_view url);

 private:
  static constexpr std::size_t limit = 32;  // frames that load and never reach the main frame
  std::deque<std::pair<std::string, bool>> navigations_;
};

// One input of the user opens at most one window or outside page, as browsers' popup blockers
// allow: the engine marks every request a gesture's handler makes, twenty from one click too.
class GestureBudget {
 public:
  // A button or key was pressed in the window.
  void input() { unspent_ = true; }
  // True for a request the engine marks as a gesture's while the last input has not started
  // anything yet; that input is spent.
  bool spend(bool engine_gesture) {
    if (!engine_gesture || !unspent_) return false;
    unspent_ = false;
    return true;
  }

 private:
  bool unspent_ = false;
};

// A mouse button pressed in the window and not yet let go: the window manager's moves and resizes
// start from it, with its button, place and time.
struct PointerPress {
  unsigned button = 0;
  int x_root = 0, y_root = 0;
  uint32_t time = 0;
};

// An answer the engine would save as a file instead of showing it: a type it cannot show, or
// one the server marks as an attachment.
bool is_download_answer(bool type_supported, std::optional<std::string_view> content_disposition);

// The kinds of permission a page can ask for.
enum class PermissionKind {
  geolocation,
  notifications,
  media,  // microphone, camera, screen
  pointer_lock,
  clipboard,
  device_info,
  website_data,
  media_keys,
  other,
};

// A permission request as the engine reports it.
struct PermissionFacts {
  std::string_view window_label;
  PermissionKind kind = PermissionKind::other;
  // For media: what the page wants to capture.
  bool audio = false;
  bool video = false;
  bool display = false;
  std::string_view page_url;       // the view's page now
  std::string_view portal_origin;  // "https://<service host>"; empty grants nothing
};

// The one place where a grant is decided: the microphone alone (and the names of the devices the
// page may then choose from) for a portal page of the service origin in the chat, ship and viewer
// windows. Everything else is refused.
bool grant_permission(const PermissionFacts& facts);

// Keeps a page whose web process keeps crashing from being reloaded for ever: at most `limit`
// reloads within `period`, then the window is left as it is.
class CrashReloads {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CrashReloads(std::size_t limit = 3, Clock::duration period = std::chrono::seconds(60))
      : limit_(limit), period_(period) {}
  // True when one more reload may happen now; counts it.
  bool allow(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> reloads_;
};

}  // namespace korvane::platform::linux_layer

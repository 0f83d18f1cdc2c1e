#pragma once
// Notifications the ship page asks for through its title, shown as desktop notifications while
// the notification mode is "windows"; a click brings the ship forward and names the notification
// to its page. They reach the notification service through a `ToastQueue`, one at a time.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/settings.h"
#include "desktop/ship_window.h"
#include "desktop/toast_queue.h"
#include "platform/toasts.h"

namespace korvane::app {
struct App;
}
namespace korvane::context {
struct AppContext;
}

namespace korvane::desktop {

// The ship window a notification was asked from. The ship keeps one per window it builds and
// drops it when that window goes; a notification holds it weakly, so a click after the ship was
// turned off (or off and on again) finds no window and does nothing.
class ToastTarget {
 public:
  virtual ~ToastTarget() = default;
  // The label the window is reached by through the shell.
  virtual std::string label() const = 0;
};

// A target that is just the window's label; the ship makes one with each window it builds.
class LabelledToastTarget final : public ToastTarget {
 public:
  explicit LabelledToastTarget(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

inline constexpr std::string_view toast_title_prefix = "Korvane toast|";
inline constexpr std::size_t max_toast_title_bytes = 640;
inline constexpr std::size_t max_toast_text_chars = 120;
inline constexpr char toast_action_line[] = "Open in Korvane";

struct ToastRequest {
  std::string id;    // as the page wrote it
  std::string text;  // cleaned: no control characters, at most 120 characters
  bool operator==(const ToastRequest&) const = default;
};

// The stored notification mode, read under the Shared lock (taken and released here).
app::NotificationMode current_notification_mode(app::App& app);

// The request a ship-page title carries, or nothing when it is not a valid one: the window must
// show the ship page, the title fit in 640 bytes, the id be a UUID and the text not be blank.
std::optional<ToastRequest> read_toast_request(const context::AppContext& context,
                                               const std::optional<std::string>& url, std::string_view title);

// The UUID forms a request may use (32 digits, hyphenated, in braces, after "urn:uuid:"), as the
// hyphenated lower-case text; nothing for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// The notification document: the cleaned text and "Open in Korvane" as its two lines.
platform::ToastElement toast_document(std::string_view text, bool generic_layout);

// The request rule for a title of the ship page that starts with "Korvane toast|": a valid
// request joins `queue`, whose job runs show_windows_toast, and this returns at once; anything
// else, and a request the full queue drops, goes without a trace. Main thread.
void request_toast(app::App& app, ToastQueue& queue, std::weak_ptr<const ToastTarget> target,
                   const std::optional<std::string>& url, std::string_view title);

// Hands the ship page's notification requests to the toast job with a target that lasts as long
// as the ship window they came from: a notification clicked after the ship was turned off and on
// again reaches nothing.
class ShipToastRelay final : public ShipToastRequests {
 public:
  void request(app::App& app, const std::string& title) override;
  void window_built() override;

 private:
  std::mutex mutex_;
  std::shared_ptr<const ToastTarget> target_ = std::make_shared<LabelledToastTarget>(ship_label);
  ToastQueue queue_;
};

// The queue's job for one request, on a blocking-pool thread: reads the mode again now and
// hands the notification to the service only in "windows", with its answer and its click going
// back through `back`. True when it went to the service. Every failure is silent.
bool show_windows_toast(app::App& app, const ToastQueue::Return& back,
                        std::weak_ptr<const ToastTarget> target, const std::string& id,
                        const std::string& text);

// The click: when the window still exists and shows the ship page, show it, dispatch
// `studio-activate` with the id in lower-case hyphenated form, focus it. A blocking-pool thread:
// the window operations wait for the main thread, which must never hold up the service's next
// answer. Every failure is ignored.
void on_toast_activated(app::App& app, const std::weak_ptr<const ToastTarget>& target, const std::string& id);

// The script a click runs in the ship page.
std::string studio_activate_script(const std::string& canonical_id);

}  // namespace korvane::desktop

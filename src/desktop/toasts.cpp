/*
 * Carries a notification from a page title to the desktop and its click back to the page. A title
 * is parsed and checked on arrival, then waits in the queue as a job that owns its data; the job
 * reads the mode again and hands a document to the service. The service's answer releases the next
 * job, and a click goes through the pool to on_toast_activated. The target is held weakly along
 * the way, so replacing the relay's target cuts off older notifications.
 */
#include "desktop/toasts.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/app.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "context/identity.h"
#include "desktop/navigation.h"
#include "util/log.h"
#include "util/utf.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("toasts");

// The byte length of the UTF-8 sequence that starts with `lead`, in text already checked.
std::size_t sequence_length(unsigned char lead) {
  // Continuation bytes cannot turn up here, as the text is valid and is read from one lead byte to
  // the next. A lead of E2, as in the euro sign, gives 3.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// C0 controls and DEL are one byte; the C1 controls U+0080 to U+009F are C2 80 to C2 9F.
bool is_control(std::string_view sequence) {
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // Needs no lower bound: in valid text the second byte is at least 80. C2 A0, the no-break space,
  // is kept.
  return sequence.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// The characters of well-formed text without its control characters, up to `max_chars` kept.
std::string cleaned_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts characters kept, not bytes or dropped controls, and cuts between whole
  // sequences, so the result stays valid UTF-8. With a limit of 2, "a", tab, "bc" gives "ab".
  for (std::size_t pos = 0; pos < text.size() && kept < max_chars;) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    const std::string_view sequence = text.substr(pos, len);
    pos += len;
    if (is_control(sequence)) continue;
    out.append(sequence);
    ++kept;
  }
  return out;
}

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !text.empty();
}

}  // namespace

app::NotificationMode current_notification_mode(app::App& app) {
  return app.shared.lock()->settings.notification_mode;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  // The hyphenated form has 36 characters: braces make it 38 and the nine-character prefix 45.
  // Braces around 32 bare digits make 34 and are refused.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text = text.substr(9);
  }
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    constexpr std::array<std::size_t, 4> hyphens{8, 13, 18, 23};
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = std::find(hyphens.begin(), hyphens.end(), i) != hyphens.end();
      // Checks both ways: a hyphen at each of the four places and none elsewhere, which leaves
      // exactly 32 characters for the hex check.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else {
    return std::nullopt;
  }
  if (!all_hex(digits)) return std::nullopt;
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

std::optional<ToastRequest> read_toast_request(const context::AppContext& context,
                                               const std::optional<std::string>& url,
                                               std::string_view title) {
  if (!url || !is_ship_page(context, *url)) return std::nullopt;
  if (title.size() > max_toast_title_bytes || !title.starts_with(toast_title_prefix)) return std::nullopt;
  const std::string_view rest = title.substr(toast_title_prefix.size());
  // The first bar ends the id, so later ones belong to the text: "a|b" after it stays whole.
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, bar);
  if (!canonical_uuid(id)) return std::nullopt;
  // Titles reach us as UTF-8; anything else is not a request the page could have meant.
  const std::string_view raw_text = rest.substr(bar + 1);
  if (!util::is_valid_utf8(raw_text)) return std::nullopt;
  std::string text = cleaned_text(raw_text, max_toast_text_chars);
  // Tested after cleaning, because a text of nothing but control characters is empty by now. The
  // trimmed copy serves the test alone; the request keeps its outer spaces.
  if (util::trim_white_space(text).empty()) return std::nullopt;
  return ToastRequest{std::string(id), std::move(text)};
}

platform::ToastElement toast_document(std::string_view text, bool generic_layout) {
  platform::ToastElement binding{
      "binding", {{"template", generic_layout ? "ToastGeneric" : "ToastText04"}}, "", {}};
  binding.children.push_back({"text", {{"id", "1"}}, std::string(text), {}});
  binding.children.push_back({"text", {{"id", "2"}}, toast_action_line, {}});
  platform::ToastElement visual{"visual", {}, "", {std::move(binding)}};
  return {"toast", {}, "", {std::move(visual)}};
}

void request_toast(app::App& app, ToastQueue& queue, std::weak_ptr<const ToastTarget> target,
                   const std::optional<std::string>& url, std::string_view title) {
  auto request = read_toast_request(app.context, url, title);
  if (!request) return;
  // The job owns the target and the request, since it runs after this call has returned and the
  // title is gone.
  const bool queued = queue.push(app, [target = std::move(target), request = std::move(*request)](
                                          app::App& a, const ToastQueue::Return& back) {
    return show_windows_toast(a, back, target, request.id, request.text);
  });
  if (!queued && util::Logger::debug_enabled()) log.debug("a notification dropped: too many wait");
}

bool show_windows_toast(app::App& app, const ToastQueue::Return& back,
                        std::weak_ptr<const ToastTarget> target, const std::string& id,
                        const std::string& text) {
  // The user may have changed the mode since the page asked.
  if (current_notification_mode(app) != app::NotificationMode::windows) return false;
  auto& toasts = app.platform.toasts;
  platform::ToastSpec spec;
  spec.app_id = context::app_id;
  spec.document = toast_document(text, toasts.generic_layout());
  // The click may come long after this function returns, so it holds copies. Going through `back`
  // moves the work to the pool and drops it once the program is ending.
  spec.on_activated = [back, target = std::move(target), id] {
    back.run([target, id](app::App& a) { on_toast_activated(a, target, id); });
  };
  // Success and failure both report back. Without that call the queue would stay busy and start no
  // further job.
  toasts.show(std::move(spec), [back](platform::Result<void> shown) {
    util::trace_ignored(log, shown, "showing a notification");
    back.answered();
  });
  // True makes the queue's worker stop here and leave the next start to the answer; the early
  // false lets it go straight on to the next notification.
  return true;
}

// The id goes between single quotes unescaped, so it must come from canonical_uuid, whose result
// holds just hex digits and hyphens.
std::string studio_activate_script(const std::string& canonical_id) {
  return "window.dispatchEvent(new CustomEvent('studio-activate',{detail:'" + canonical_id + "'}))";
}

void on_toast_activated(app::App& app, const std::weak_ptr<const ToastTarget>& target,
                        const std::string& id) {
  const auto window = target.lock();
  if (!window) return;
  const std::string label = window->label();
  auto& shell = app.platform.shell;
  // The window may have gone to a sign-in page since the notification was shown, and that page
  // must not get the event.
  auto url = shell.current_url(label);
  if (!url || !is_ship_page(app.context, *url)) return;
  // The request was checked before it was shown, so the id always reads.
  const auto canonical = canonical_uuid(id);
  if (!canonical) return;
  // The window is shown, then told, then focused. A failed step is logged and the next still runs.
  util::trace_ignored(log, shell.show(label), "showing the ship");
  util::trace_ignored(
      log,
      shell.evaluate_script(label, studio_activate_script(*canonical), platform::ScriptCause::user_input),
      "studio-activate");
  util::trace_ignored(log, shell.set_focus(label), "focusing the ship");
}

void ShipToastRelay::request(app::App& app, const std::string& title) {
  std::weak_ptr<const ToastTarget> target;
  {
    std::lock_guard held(mutex_);
    // Copied under the lock because window_built may replace it from another thread; the shell
    // call and the parsing then run without the lock.
    target = target_;
  }
  // A failed lookup becomes no address, which read_toast_request refuses.
  auto url = app.platform.shell.current_url(ship_label);
  request_toast(app, queue_, std::move(target), url ? std::optional<std::string>(*url) : std::nullopt, title);
}

void ShipToastRelay::window_built() {
  // Replacing the pointer drops the relay's hold on the old target, so the weak ones in earlier
  // notifications expire even though the label is the same.
  std::lock_guard held(mutex_);
  target_ = std::make_shared<LabelledToastTarget>(ship_label);
}

}  // namespace korvane::desktop

#include "live/remote_input.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/screen.h"
#include "util/log.h"
#include "util/utf.h"

namespace korvane::live {

namespace {

constexpr util::Logger log("remote-input");

using platform::button_flags;
using platform::InputEvent;
using platform::KeyInput;
using platform::MouseInput;
namespace key_flags = platform::key_flags;
namespace mouse_flags = platform::mouse_flags;

constexpr uint8_t all_buttons = 1 | 2 | 4;

constexpr int32_t absolute_max = 65535;

bool in_bound(int32_t x, int32_t y, uint32_t bound_w, uint32_t bound_h) {
  return x >= 0 && y >= 0 && static_cast<uint32_t>(x) < bound_w && static_cast<uint32_t>(y) < bound_h;
}

bool wheel_magnitude_ok(int32_t d) {
  const int64_t v = d;
  return v >= -max_wheel_magnitude && v <= max_wheel_magnitude;
}

// The number of code points of well-formed UTF-8; none for ill-formed text.
std::optional<size_t> code_points(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                           [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

KeyInput key_event(uint16_t code, uint32_t flags) {
  if (is_extended_key(code)) flags |= key_flags::extended;
  return KeyInput{code, 0, flags};
}

// The system reports the key down now; a state that cannot be read counts as down.
bool os_key_down(platform::Input& input, uint16_t code) {
  auto down = input.key_down(code);
  util::trace_ignored(log, down, "key state");
  return !down || *down;
}

int32_t clamp_into(int32_t v, int32_t extent) {
  if (v < 0) return 0;
  return std::min(v, std::max(extent, 1) - 1);
}

int32_t to_absolute(int64_t offset, int32_t extent) {
  const int64_t scaled = offset * absolute_max / (std::max<int64_t>(extent, 2) - 1);
  return static_cast<int32_t>(std::clamp<int64_t>(scaled, 0, absolute_max));
}

void inject_pointer(HostState& state, platform::Input& input, platform::Screen& screen, const Pointer& p) {
  const uint8_t wanted = p.buttons & all_buttons;
  uint32_t flags = mouse_flags::move;
  for (const auto& b : button_flags) {
    const bool was = state.held_buttons & b.bit;
    const bool now = wanted & b.bit;
    if (was && !now) flags |= b.up;
    if (!was && now) flags |= b.down;
  }
  state.held_buttons = wanted;
  send_pointer(state, input, screen, state.chosen_rect, p.x, p.y, flags, 0);
}

void inject_wheel(HostState& state, platform::Input& input, platform::Screen& screen, const Wheel& w) {
  send_pointer(state, input, screen, state.chosen_rect, w.x, w.y, mouse_flags::move, 0);
  if (w.dy != 0) send_pointer(state, input, screen, state.chosen_rect, w.x, w.y, mouse_flags::wheel, w.dy);
  if (w.dx != 0)
    send_pointer(state, input, screen, state.chosen_rect, w.x, w.y, mouse_flags::horizontal_wheel, w.dx);
}

void inject_key(HostState& state, platform::Input& input, platform::Screen& screen, const Key& k) {
  if (!k.down) {
    std::erase(state.held_keys, k.code);
    send_key(state, input, screen, k.code, key_flags::key_up);
    return;
  }
  // The secure-attention and lock combinations, whoever holds the modifiers.
  if ((k.code == vk::end || k.code == vk::del) && key_is_down(state, input, vk::ctrl) &&
      key_is_down(state, input, vk::alt))
    return;
  if (k.code == vk::l &&
      (key_is_down(state, input, vk::left_win) || key_is_down(state, input, vk::right_win)))
    return;
  if (std::find(state.held_keys.begin(), state.held_keys.end(), k.code) == state.held_keys.end())
    state.held_keys.push_back(k.code);
  send_key(state, input, screen, k.code, 0);
}

void inject_shortcut(HostState& state, platform::Input& input, platform::Screen& screen, const Shortcut& s) {
  if (!state.held_keys.empty() || !shortcut_allowed(s)) return;
  std::vector<uint16_t> keys;
  if (s.ctrl) keys.push_back(vk::ctrl);
  if (s.alt) keys.push_back(vk::alt);
  if (s.shift) keys.push_back(vk::shift);
  if (s.win) keys.push_back(vk::left_win);
  keys.push_back(s.code);

  // A shortcut never mixes with keys already down, local or remote.
  for (uint16_t modifier : {vk::shift, vk::ctrl, vk::alt, vk::left_win, vk::right_win})
    if (os_key_down(input, modifier)) return;
  for (uint16_t key : keys)
    if (os_key_down(input, key)) return;

  std::vector<InputEvent> events;
  for (uint16_t key : keys) events.emplace_back(key_event(key, 0));
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    events.emplace_back(key_event(*it, key_flags::key_up));

  if (local_input_recent(input, state.last_injected)) return;
  const size_t sent = send_input(state, input, screen, events);
  if (sent == events.size()) return;
  // Keys pressed but not released: the first min(2k - s, s) of the list. Their key-ups wait,
  // last pressed first.
  const size_t stuck = std::min(events.size() - sent, sent);
  for (size_t i = stuck; i-- > 0;) state.pending_releases.push_back(keys[i]);
  flush_inputs(state, input, screen);
}

void inject_text(HostState& state, platform::Input& input, platform::Screen& screen, const Text& t) {
  auto units = util::utf8_to_utf16(t.value);
  if (!units) return;
  for (char16_t unit : *units) {
    const auto scan = static_cast<uint16_t>(unit);
    const InputEvent down = KeyInput{0, scan, key_flags::unicode};
    const InputEvent up = KeyInput{0, scan, key_flags::unicode | key_flags::key_up};
    // Each unit on its own; one that does not go out is not retried.
    send_input(state, input, screen, std::span(&down, 1));
    send_input(state, input, screen, std::span(&up, 1));
  }
}

}  // namespace

bool is_extended_key(uint16_t code) {
  return (code >= 33 && code <= 40) || code == 45 || code == 46 || code == vk::left_win ||
         code == vk::right_win;
}

std::optional<uint64_t> input_seq(const FromViewer& message) {
  return std::visit(
      [](const auto& m) -> std::optional<uint64_t> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Ack> || std::is_same_v<M, SelectScreen>)
          return std::nullopt;
        else
          return m.seq;
      },
      message);
}

bool shortcut_allowed(const Shortcut& s) {
  const uint16_t c = s.code;
  if (s.ctrl && s.alt && (c == vk::end || c == vk::del)) return false;
  if (c == 0 || c >= 255) return false;
  if (c <= 15) return true;
  if (c <= 18) return false;  // Shift, Ctrl, Alt
  if (c <= 90) return !(c == vk::l && s.win);
  if (c == vk::left_win) return !s.ctrl && !s.alt && !s.shift && !s.win;
  if (c == vk::right_win) return false;
  if (c <= 159) return true;
  if (c <= 165) return false;  // left and right Shift, Ctrl, Alt
  return true;
}

std::optional<InputRejection> check_input(const FromViewer& message, uint64_t last_seq, bool has_holder,
                                          uint32_t bound_w, uint32_t bound_h) {
  const auto seq = input_seq(message);
  if (!seq) return std::nullopt;
  if (!has_holder) return InputRejection::not_holder;
  // Pictures are numbered from 1: before the first, there is nothing input could refer to.
  if (last_seq == 0 || *seq > last_seq || last_seq - *seq >= input_picture_window)
    return InputRejection::stale_picture;

  bool ok = false;
  if (const auto* p = std::get_if<Pointer>(&message)) {
    ok = in_bound(p->x, p->y, bound_w, bound_h) && p->buttons < 8;
  } else if (const auto* w = std::get_if<Wheel>(&message)) {
    ok = in_bound(w->x, w->y, bound_w, bound_h) && wheel_magnitude_ok(w->dx) && wheel_magnitude_ok(w->dy);
  } else if (const auto* k = std::get_if<Key>(&message)) {
    ok = k->code >= 1 && k->code <= 254 && k->code != vk::left_win && k->code != vk::right_win;
  } else if (const auto* s = std::get_if<Shortcut>(&message)) {
    ok = shortcut_allowed(*s);
  } else if (const auto* t = std::get_if<Text>(&message)) {
    const auto n = code_points(t->value);
    ok = n && *n >= 1 && *n <= max_text_code_points;
  }
  if (!ok) return InputRejection::out_of_range;
  return std::nullopt;
}

InputVerdict input_verdict(const InputConditions& c) {
  if (!c.remote_allowed || !c.screen_word_ok || c.desktop != DesktopWord::ok || c.local_input_recent)
    return InputVerdict::release_and_drop;
  if (c.seq < c.ignore_point) return InputVerdict::drop;
  if (c.rejection) return InputVerdict::drop;
  return InputVerdict::inject;
}

bool key_is_down(const HostState& state, platform::Input& input, uint16_t code) {
  if (std::find(state.held_keys.begin(), state.held_keys.end(), code) != state.held_keys.end()) return true;
  return os_key_down(input, code);
}

namespace {

// Whether what is sent counts as the viewer's own input for the local-input rule. Releases do
// not: were they counted, the key-ups that answer the user touching mouse or keyboard would make
// that touch older than our own input, and the viewer could go on at once instead of waiting.
enum class Counted { yes, no };

size_t send_events(HostState& state, platform::Input& input, platform::Screen& screen,
                   std::span<const InputEvent> events, Counted counted) {
  if (events.empty() || input_desktop_word(screen) != DesktopWord::ok) return 0;
  auto sent = input.send(events);
  util::trace_ignored(log, sent, "input send");
  if (!sent) return 0;
  const size_t n = std::min(*sent, events.size());
  if (n > 0 && counted == Counted::yes) state.last_injected = input.tick_count();
  return n;
}

void flush_releases(HostState& state, platform::Input& input, platform::Screen& screen, Counted counted) {
  if (state.pending_releases.empty()) return;
  std::vector<InputEvent> events;
  for (uint16_t code : state.pending_releases) events.emplace_back(key_event(code, key_flags::key_up));
  const size_t sent = send_events(state, input, screen, events, counted);
  state.pending_releases.erase(state.pending_releases.begin(),
                               state.pending_releases.begin() + static_cast<std::ptrdiff_t>(sent));
}

}  // namespace

size_t send_input(HostState& state, platform::Input& input, platform::Screen& screen,
                  std::span<const InputEvent> events) {
  return send_events(state, input, screen, events, Counted::yes);
}

size_t send_key(HostState& state, platform::Input& input, platform::Screen& screen, uint16_t code,
                uint32_t flags) {
  const InputEvent event = key_event(code, flags);
  return send_input(state, input, screen, std::span(&event, 1));
}

AbsolutePosition absolute_position(const ScreenRect& rect, int32_t x, int32_t y,
                                   const platform::Rect& desktop) {
  const int64_t cx = clamp_into(x, rect.w);
  const int64_t cy = clamp_into(y, rect.h);
  return {to_absolute(int64_t{rect.x} + cx - desktop.x, desktop.width),
          to_absolute(int64_t{rect.y} + cy - desktop.y, desktop.height)};
}

size_t send_pointer(HostState& state, platform::Input& input, platform::Screen& screen,
                    const ScreenRect& rect, int32_t x, int32_t y, uint32_t flags, int32_t wheel) {
  // The layout may have changed since the last capture; map onto the desktop as it is now.
  auto desktop = input.virtual_desktop();
  util::trace_ignored(log, desktop, "virtual desktop");
  if (!desktop) return 0;
  const auto pos = absolute_position(rect, x, y, *desktop);
  const InputEvent event =
      MouseInput{pos.ax, pos.ay, wheel, flags | mouse_flags::virtual_desktop | mouse_flags::absolute};
  return send_input(state, input, screen, std::span(&event, 1));
}

void flush_inputs(HostState& state, platform::Input& input, platform::Screen& screen) {
  flush_releases(state, input, screen, Counted::yes);
}

void release_held_input(HostState& state, platform::Input& input, platform::Screen& screen) {
  flush_releases(state, input, screen, Counted::no);
  if (state.held_buttons != 0) {
    uint32_t flags = 0;
    for (const auto& b : button_flags)
      if (state.held_buttons & b.bit) flags |= b.up;
    state.held_buttons = 0;
    const InputEvent event = MouseInput{0, 0, 0, flags};
    send_events(state, input, screen, std::span(&event, 1), Counted::no);
  }
  // Emptied before sending: a key-up that fails here is not retried.
  const auto keys = std::exchange(state.held_keys, {});
  for (uint16_t code : keys) {
    const InputEvent event = key_event(code, key_flags::key_up);
    send_events(state, input, screen, std::span(&event, 1), Counted::no);
  }
}

bool local_input_recent(platform::Input& input, std::optional<uint32_t> last_injected) {
  auto last = input.last_input_tick();
  util::trace_ignored(log, last, "last input time");
  if (!last) return true;
  const uint32_t now = input.tick_count();
  if (static_cast<uint32_t>(now - *last) > local_input_quiet_ms) return false;
  if (!last_injected) return true;
  // Input at the very tick of our own injection is our own.
  const uint32_t since_ours = *last - *last_injected;
  return since_ours >= 1 && since_ours <= 2'147'483'646u;
}

void inject_input(HostState& state, platform::Input& input, platform::Screen& screen,
                  const FromViewer& message) {
  if (!state.monitors || input_desktop_word(screen) != DesktopWord::ok ||
      local_input_recent(input, state.last_injected))
    return;
  flush_inputs(state, input, screen);
  if (!state.pending_releases.empty()) return;

  if (const auto* p = std::get_if<Pointer>(&message))
    inject_pointer(state, input, screen, *p);
  else if (const auto* w = std::get_if<Wheel>(&message))
    inject_wheel(state, input, screen, *w);
  else if (const auto* k = std::get_if<Key>(&message))
    inject_key(state, input, screen, *k);
  else if (const auto* s = std::get_if<Shortcut>(&message))
    inject_shortcut(state, input, screen, *s);
  else if (const auto* t = std::get_if<Text>(&message))
    inject_text(state, input, screen, *t);
}

}  // namespace korvane::live

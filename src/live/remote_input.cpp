#include "live/remote_input.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/log.h"
#include "util/utf.h"

namespace korvane::live {

namespace {

constexpr util::Logger log("remote-input");

using platform::InputEvent;
using platform::KeyInput;
using platform::PointerInput;
using platform::WheelInput;
namespace button = platform::button;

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

// Releases go out whatever the input state; a failure is only traced.
size_t send_releases(platform::Input& input, std::span<const InputEvent> events) {
  if (events.empty()) return 0;
  auto sent = input.send(events);
  util::trace_ignored(log, sent, "input release");
  return sent ? std::min(*sent, events.size()) : 0;
}

size_t send_one(platform::Input& input, DesktopWord desktop, const InputEvent& event) {
  return send_input(input, desktop, std::span(&event, 1));
}

platform::HeldModifiers modifiers_down(const HostState& state, platform::Input& input) {
  return {key_is_down(state, input, vk::ctrl), key_is_down(state, input, vk::alt),
          key_is_down(state, input, vk::left_win) || key_is_down(state, input, vk::right_win)};
}

void inject_pointer(HostState& state, platform::Input& input, DesktopWord desktop, const Pointer& p) {
  const uint8_t wanted = p.buttons & button::all;
  PointerInput event{pointer_position(state.chosen_rect, p.x, p.y),
                     static_cast<uint8_t>(wanted & ~state.held_buttons),
                     static_cast<uint8_t>(state.held_buttons & ~wanted)};
  state.held_buttons = wanted;
  send_one(input, desktop, event);
}

void inject_wheel(HostState& state, platform::Input& input, DesktopWord desktop, const Wheel& w) {
  send_one(input, desktop, PointerInput{pointer_position(state.chosen_rect, w.x, w.y), 0, 0});
  if (w.dy != 0) send_one(input, desktop, WheelInput{0, w.dy});
  if (w.dx != 0) send_one(input, desktop, WheelInput{w.dx, 0});
}

void inject_key(HostState& state, platform::Input& input, DesktopWord desktop, const Key& k) {
  if (!k.down) {
    std::erase(state.held_keys, k.code);
    send_releases(input, std::array<InputEvent, 1>{KeyInput{k.code, false}});
    return;
  }
  // The combinations that end, leave or lock the session, whoever holds the modifiers. Only the
  // few keys that can complete one are worth the questions about the modifiers.
  if (platform::completes_refused(k.code, {true, true, true}) &&
      platform::completes_refused(k.code, modifiers_down(state, input)))
    return;
  if (std::find(state.held_keys.begin(), state.held_keys.end(), k.code) == state.held_keys.end())
    state.held_keys.push_back(k.code);
  send_one(input, desktop, KeyInput{k.code, true});
}

void inject_shortcut(HostState& state, platform::Input& input, const InputSituation& situation,
                     const Shortcut& s) {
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
  for (uint16_t key : keys) events.emplace_back(KeyInput{key, true});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) events.emplace_back(KeyInput{*it, false});

  if (local_input_recent(situation.idle_for)) return;
  const size_t sent = send_input(input, situation.desktop, events);
  if (sent == events.size()) return;
  // Keys pressed but not released: the first min(2k - s, s) of the list. Their key-ups wait,
  // last pressed first.
  const size_t stuck = std::min(events.size() - sent, sent);
  for (size_t i = stuck; i-- > 0;) state.pending_releases.push_back(keys[i]);
  flush_inputs(state, input);
}

// One `type` call for the rest of the text being typed: what it is done with leaves the text.
void type_pending_text(HostState& state, platform::Input& input) {
  auto done = input.type(state.pending_text);
  util::trace_ignored(log, done, "typing");
  if (!done) return;
  state.pending_text.erase(0, std::min(*done, state.pending_text.size()));
}

void inject_text(HostState& state, platform::Input& input, const Text& t) {
  auto points = util::utf8_to_utf32(t.value);
  if (!points) return;
  state.pending_text += *points;
  type_pending_text(state, input);
}

// Before the first capture there is no screen to place input on; off the normal desktop and
// while the local user is active, nothing goes.
bool may_inject(const HostState& state, const InputSituation& situation) {
  return state.monitors && situation.desktop == DesktopWord::ok && !local_input_recent(situation.idle_for);
}

size_t text_length(const FromViewer& message) {
  const auto* t = std::get_if<Text>(&message);
  return t ? code_points(t->value).value_or(0) : 0;
}

}  // namespace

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
  if (platform::completes_refused(c, {s.ctrl, s.alt, s.win})) return false;
  if (c == 0 || c >= 255) return false;
  if (c <= 15) return true;
  if (c <= 18) return false;  // Shift, Ctrl, Alt
  if (c <= 90) return true;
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

bool input_conditions_hold(const InputConditions& c) {
  return c.remote_allowed && c.screen_word_ok && c.desktop == DesktopWord::ok && !c.local_input_recent;
}

InputVerdict input_verdict(const InputConditions& c) {
  if (!input_conditions_hold(c)) return InputVerdict::release_and_drop;
  if (c.seq < c.ignore_point) return InputVerdict::drop;
  if (c.rejection) return InputVerdict::drop;
  return InputVerdict::inject;
}

bool local_input_recent(const std::optional<std::chrono::milliseconds>& idle_for) {
  return !idle_for || *idle_for <= local_input_quiet;
}

bool key_is_down(const HostState& state, platform::Input& input, uint16_t code) {
  if (std::find(state.held_keys.begin(), state.held_keys.end(), code) != state.held_keys.end()) return true;
  return os_key_down(input, code);
}

size_t send_input(platform::Input& input, DesktopWord desktop, std::span<const InputEvent> events) {
  if (events.empty() || desktop != DesktopWord::ok) return 0;
  auto sent = input.send(events);
  util::trace_ignored(log, sent, "input send");
  return sent ? std::min(*sent, events.size()) : 0;
}

platform::PhysicalPosition pointer_position(const ScreenRect& rect, int32_t x, int32_t y) {
  return {static_cast<int32_t>(
              std::clamp<int64_t>(int64_t{rect.x} + clamp_into(x, rect.w), INT32_MIN, INT32_MAX)),
          static_cast<int32_t>(
              std::clamp<int64_t>(int64_t{rect.y} + clamp_into(y, rect.h), INT32_MIN, INT32_MAX))};
}

void flush_inputs(HostState& state, platform::Input& input) {
  if (state.pending_releases.empty()) return;
  std::vector<InputEvent> events;
  for (uint16_t code : state.pending_releases) events.emplace_back(KeyInput{code, false});
  const size_t sent = send_releases(input, events);
  state.pending_releases.erase(state.pending_releases.begin(),
                               state.pending_releases.begin() + static_cast<std::ptrdiff_t>(sent));
}

void release_held_input(HostState& state, platform::Input& input) {
  state.pending_text.clear();
  state.waiting_input.clear();
  state.waiting_text = 0;
  flush_inputs(state, input);
  if (state.held_buttons != 0) {
    const uint8_t held = std::exchange(state.held_buttons, 0);
    send_releases(input, std::array<InputEvent, 1>{PointerInput{std::nullopt, 0, held}});
  }
  // Emptied before sending: a key-up that fails here is not retried.
  const auto keys = std::exchange(state.held_keys, {});
  for (uint16_t code : keys) send_releases(input, std::array<InputEvent, 1>{KeyInput{code, false}});
}

void inject_input(HostState& state, platform::Input& input, const InputSituation& situation,
                  const FromViewer& message) {
  if (!may_inject(state, situation)) return;
  flush_inputs(state, input);
  if (!state.pending_releases.empty()) return;

  if (const auto* p = std::get_if<Pointer>(&message))
    inject_pointer(state, input, situation.desktop, *p);
  else if (const auto* w = std::get_if<Wheel>(&message))
    inject_wheel(state, input, situation.desktop, *w);
  else if (const auto* k = std::get_if<Key>(&message))
    inject_key(state, input, situation.desktop, *k);
  else if (const auto* s = std::get_if<Shortcut>(&message))
    inject_shortcut(state, input, situation, *s);
  else if (const auto* t = std::get_if<Text>(&message))
    inject_text(state, input, *t);
}

bool input_waiting(const HostState& state) {
  return !state.pending_text.empty() || !state.waiting_input.empty();
}

TakeInput take_input(HostState& state, platform::Input& input, const InputSituation& situation,
                     const FromViewer& message) {
  if (!input_waiting(state)) {
    inject_input(state, input, situation, message);
    return TakeInput::taken;
  }
  const size_t length = text_length(message);
  if (state.waiting_input.size() >= max_waiting_messages ||
      state.pending_text.size() + state.waiting_text + length > max_waiting_text)
    return TakeInput::overflow;
  state.waiting_input.push_back(message);
  state.waiting_text += length;
  return TakeInput::taken;
}

void inject_waiting(HostState& state, platform::Input& input, const InputSituation& situation) {
  if (!input_waiting(state) || !may_inject(state, situation)) return;
  if (!state.pending_text.empty()) {
    type_pending_text(state, input);
    if (!state.pending_text.empty()) return;
  }
  while (!state.waiting_input.empty()) {
    FromViewer next = std::move(state.waiting_input.front());
    state.waiting_input.pop_front();
    state.waiting_text -= std::min(state.waiting_text, text_length(next));
    inject_input(state, input, situation, next);
    if (!state.pending_text.empty()) return;
  }
}

}  // namespace korvane::live

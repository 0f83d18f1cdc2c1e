#include "platform/linux/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <vector>

namespace korvane::platform::linux_layer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every code the map leaves empty, up to this many, can type characters.
constexpr size_t max_spare_codes = 64;
// Clients look a key code up in the map when they handle the key, which may be a little after it
// was sent: a spare code is mapped anew only when it has not typed anything for this long.
constexpr auto spare_reuse_gap = 20ms;
// Spare codes go back to empty once typing has paused for this long (at the next send).
constexpr auto spare_idle_limit = 2s;
// A wheel amount beyond any real wheel's does not turn into a flood of clicks.
constexpr int32_t max_notches_per_event = 1000;
// How long the end of the process waits for a session that is using the connection.
constexpr auto exit_patience = 300ms;

// Protocol button bits to X buttons: left 1, middle 2, right 3.
struct ButtonMap {
  uint8_t bit;
  unsigned x_button;
};
constexpr ButtonMap button_map[] = {{button::left, 1}, {button::middle, 2}, {button::right, 3}};

void click(Display* d, unsigned button, int32_t times) {
  for (int32_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

bool repeats(Display* d, int code) {
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  return (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
}

void set_repeat(Display* d, int code, bool on) {
  XKeyboardControl control{};
  control.key = code;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
}

}  // namespace

// The spare codes this object maps.
struct X11Input::Keys {
  struct Spare {
    int code = 0;
    KeySym sym = NoSymbol;  // what it types now; NoSymbol while it is empty
    Clock::time_point used{};
    bool held = false;
  };
  std::vector<Spare> spares;

  Keys() { spares.reserve(max_spare_codes); }

  // A spare stays ours while the map still shows what we put there; one that someone else filled
  // is given up.
  void check(const KeyMap& map) {
    std::erase_if(spares, [&](const Spare& s) { return !map.empty(s.code) && map.at(s.code, 0) != s.sym; });
    for (Spare& s : spares)
      if (map.empty(s.code)) s.sym = NoSymbol;
  }
  Spare* typing(KeySym sym) {
    for (Spare& s : spares)
      if (s.sym == sym) return &s;
    return nullptr;
  }
  Spare* spare(int code) {
    for (Spare& s : spares)
      if (s.code == code) return &s;
    return nullptr;
  }
  // The key code of the map's own that carries `sym`, preferring one where it comes first.
  std::optional<int> own_code(const KeyMap& map, KeySym sym) {
    for (int column = 0; column < map.per_code; ++column)
      for (int code = map.min_code; code <= map.max_code; ++code)
        if (map.at(code, column) == sym && !spare(code)) return code;
    return std::nullopt;
  }

  // A spare that types `sym`, mapping one now when none does; null when none is free now (every
  // spare is held, or was used too recently to be mapped anew).
  Spare* spare_for(Display* d, KeyMap& map, KeySym sym) {
    const auto now = Clock::now();
    if (Spare* s = typing(sym)) {
      s->used = now;
      return s;
    }
    // A code never used yet, else the one unused for longest.
    Spare* pick = nullptr;
    if (spares.size() < max_spare_codes) {
      for (int code = map.max_code; code >= map.min_code && !pick; --code)
        if (map.empty(code) && !spare(code)) pick = &spares.emplace_back(Spare{code});
    }
    if (!pick)
      for (Spare& s : spares)
        if (!s.held && (!pick || s.used < pick->used)) pick = &s;
    if (!pick) return nullptr;
    if (pick->sym != NoSymbol && now < pick->used + spare_reuse_gap) return nullptr;
    KeySym both[2] = {sym, sym};  // the same with Shift
    XChangeKeyboardMapping(d, pick->code, 2, both, 1);
    map.set(pick->code, sym);
    pick->sym = sym;
    pick->used = now;
    return pick;
  }

  void empty(Display* d, KeyMap& map, Spare& s) {
    if (s.held || s.sym == NoSymbol) return;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(d, s.code, 1, &none, 1);
    map.set(s.code, NoSymbol);
    s.sym = NoSymbol;
  }
};

X11Input::X11Input(std::unique_ptr<X11Connection> connection, std::unique_ptr<X11Connection> local_connection,
                   std::shared_ptr<InputStateWatch> state)
    : connection_(std::move(connection)),
      state_(std::move(state)),
      local_(std::move(local_connection)),
      keys_(std::make_unique<Keys>()) {
  {
    XCalls calls(*connection_);
    calls.follow_keyboard_map();
    calls.sync();
  }
  add_exit_release(this);
}

X11Input::~X11Input() {
  remove_exit_release(this);
  if (!connection_->extensions().xtest) return;
  XCalls calls(*connection_, this);
  release_everything(calls);
  empty_spares(calls);
  calls.sync();
}

void X11Input::on_event(XCalls& calls, _XEvent& event) {
  if (keyboard_map_changed(calls.connection(), event)) keyboard_.changed();
}

bool X11Input::presses_allowed() const {
  return !shut_ && state_->state() == InputState::reaches_user;
}

KeyMap& X11Input::key_map(XCalls& calls) {
  KeyMap& map = keyboard_.map(calls);
  if (map_seen_ != keyboard_.generation()) {
    keys_->check(map);
    map_seen_ = keyboard_.generation();
  }
  return map;
}

void X11Input::tidy_spares(XCalls& calls) {
  const auto now = Clock::now();
  auto idle = [&](const Keys::Spare& s) {
    return !s.held && s.sym != NoSymbol && now - s.used > spare_idle_limit;
  };
  if (std::none_of(keys_->spares.begin(), keys_->spares.end(), idle)) return;
  KeyMap& map = key_map(calls);
  for (auto& s : keys_->spares)
    if (idle(s)) keys_->empty(calls.display(), map, s);
}

void X11Input::empty_spares(XCalls& calls) {
  KeyMap& map = key_map(calls);
  for (auto& s : keys_->spares) keys_->empty(calls.display(), map, s);
}

void X11Input::press_key(XCalls& calls, int code) {
  Display* d = calls.display();
  // The server's own repeats of a held key would be presses nobody judged.
  if (!held_keys_.contains(code)) {
    const bool was_on = repeats(d, code);
    if (was_on) set_repeat(d, code, false);
    held_keys_[code] = was_on;
  }
  if (Keys::Spare* s = keys_->spare(code)) {
    s->held = true;
    s->used = Clock::now();
  }
  XTestFakeKeyEvent(d, static_cast<unsigned>(code), True, CurrentTime);
}

void X11Input::release_key(XCalls& calls, int code) {
  auto held = held_keys_.find(code);
  if (held == held_keys_.end()) return;
  Display* d = calls.display();
  XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
  if (held->second) set_repeat(d, code, true);
  held_keys_.erase(held);
  std::erase_if(pressed_as_, [code](const auto& p) { return p.second == code; });
  if (Keys::Spare* s = keys_->spare(code)) s->held = false;
}

void X11Input::release_everything(XCalls& calls) {
  if (!held_keys_.empty() || held_buttons_ != 0) last_injected_ = Clock::now();
  while (!held_keys_.empty()) release_key(calls, held_keys_.begin()->first);
  Display* d = calls.display();
  for (unsigned button = 1; button <= 3; ++button)
    if (held_buttons_ & (1u << button)) XTestFakeButtonEvent(d, button, False, CurrentTime);
  held_buttons_ = 0;
}

void X11Input::release_all() {
  if (!connection_->extensions().xtest) return;
  XCalls calls(*connection_, this);
  release_everything(calls);
  calls.sync();
}

void X11Input::release_for_exit(const _XDisplay* broken) {
  if (!connection_->extensions().xtest || connection_->is(broken)) return;
  XCalls calls(*connection_, exit_patience);
  if (!calls.held()) return;
  shut_ = true;
  release_everything(calls);
  empty_spares(calls);
  calls.sync();
}

Result<size_t> X11Input::send(std::span<const InputEvent> events) {
  if (!connection_->extensions().xtest) return fail("the X server offers no XTEST: no synthetic input");
  XCalls calls(*connection_, this);
  // Read once for the batch, from what the events keep current: no question to any server.
  const bool presses = presses_allowed();
  tidy_spares(calls);

  size_t sent = 0;
  for (const auto& event : events) {
    const bool ok = std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PointerInput>)
            return send_pointer(calls, e, presses);
          else if constexpr (std::is_same_v<E, WheelInput>)
            return presses && send_wheel(calls, e);
          else
            return send_key(calls, e, presses);
        },
        event);
    if (!ok) break;
    ++sent;
  }
  if (sent > 0) last_injected_ = Clock::now();
  if (auto error = calls.sync()) return fail("the X server refused injected input: " + *error);
  return sent;
}

bool X11Input::send_pointer(XCalls& calls, const PointerInput& pointer, bool presses) {
  Display* d = calls.display();
  const bool goes = presses || (!pointer.move_to && pointer.press == 0);
  if (goes && pointer.move_to) {
    // The root window's origin is the virtual screen's; the server keeps the pointer within it.
    XTestFakeMotionEvent(d, DefaultScreen(d), pointer.move_to->x, pointer.move_to->y, CurrentTime);
  }
  for (const auto& b : button_map) {
    if (!goes || !(pointer.press & b.bit)) continue;
    XTestFakeButtonEvent(d, b.x_button, True, CurrentTime);
    held_buttons_ |= static_cast<uint8_t>(1u << b.x_button);
  }
  // The releases of an event that cannot go out still do: what is let go cannot act on a lock.
  for (const auto& b : button_map) {
    if (!(pointer.release & b.bit) || !(held_buttons_ & (1u << b.x_button))) continue;
    XTestFakeButtonEvent(d, b.x_button, False, CurrentTime);
    held_buttons_ &= static_cast<uint8_t>(~(1u << b.x_button));
  }
  return goes;
}

bool X11Input::send_wheel(XCalls& calls, const WheelInput& wheel) {
  Display* d = calls.display();
  // Away from the user is button 4, towards 5; right is 7, left 6.
  if (wheel.dy != 0) {
    const int32_t n = std::clamp(vertical_.add(wheel.dy), -max_notches_per_event, max_notches_per_event);
    click(d, n > 0 ? 4 : 5, n > 0 ? n : -n);
  }
  if (wheel.dx != 0) {
    const int32_t n = std::clamp(horizontal_.add(wheel.dx), -max_notches_per_event, max_notches_per_event);
    click(d, n > 0 ? 7 : 6, n > 0 ? n : -n);
  }
  return true;
}

bool X11Input::send_key(XCalls& calls, const KeyInput& key, bool presses) {
  const KeySym sym = keysym_for_virtual_key(key.code);
  if (sym == NoSymbol) return !key.down;  // no key types it, so none holds it down
  if (key.down && !presses) return false;
  KeyMap& map = key_map(calls);
  std::optional<int> code;
  if (Keys::Spare* spare = keys_->typing(sym))
    code = spare->code;
  else
    code = keys_->own_code(map, sym);
  if (!key.down) {
    // Only what this facility holds is let go: a key-up must not lift the local user's key.
    if (auto pressed = pressed_as_.find(key.code); pressed != pressed_as_.end()) code = pressed->second;
    if (code) release_key(calls, *code);
    return true;
  }
  if (!code) {
    Keys::Spare* fresh = keys_->spare_for(calls.display(), map, sym);
    if (!fresh) return false;
    code = fresh->code;
  }
  if (keyboard_.press_refused(calls, *code)) return false;
  press_key(calls, *code);
  pressed_as_[key.code] = *code;
  return true;
}

Result<size_t> X11Input::type(std::u32string_view text) {
  if (!connection_->extensions().xtest) return fail("the X server offers no XTEST: no synthetic input");
  XCalls calls(*connection_, this);
  if (!presses_allowed()) return size_t{0};
  tidy_spares(calls);
  const HeldModifiers mods = keyboard_.modifiers(calls);
  // With a Ctrl, Alt or Windows key down a character would be a shortcut, not text.
  if (mods.ctrl || mods.alt || mods.win) return text.size();
  size_t done = 0;
  for (char32_t cp : text) {
    if (type_one(calls, cp) == Typed::later) break;
    ++done;
  }
  if (auto error = calls.sync()) return fail("the X server refused typed input: " + *error);
  return done;
}

// A character is typed whole (pressed and released): a release that never comes, say because the
// screen locked in between, then cannot leave a key repeating it.
X11Input::Typed X11Input::type_one(XCalls& calls, char32_t cp) {
  const KeySym sym = keysym_for_code_point(cp);
  if (sym == NoSymbol) return Typed::done;  // nothing types it: left out
  KeyMap& map = key_map(calls);
  // Control characters press their own keys (Return, Tab, Escape) where the map has them; the
  // rest go through a spare code, since the map's own key may need a modifier or sit in another
  // group.
  std::optional<int> code;
  if (cp < 0x20) code = keys_->own_code(map, sym);
  if (!code) {
    Keys::Spare* spare = keys_->spare_for(calls.display(), map, sym);
    if (!spare) return Typed::later;
    code = spare->code;
  }
  XTestFakeKeyEvent(calls.display(), static_cast<unsigned>(*code), True, CurrentTime);
  XTestFakeKeyEvent(calls.display(), static_cast<unsigned>(*code), False, CurrentTime);
  last_injected_ = Clock::now();
  return Typed::done;
}

Result<bool> X11Input::key_down(uint16_t code) {
  const auto syms = keysyms_held_as(code);
  if (syms[0] == 0) return false;  // X has no such key, so nobody holds it
  XCalls calls(*connection_, this);
  char keys[32] = {};
  XQueryKeymap(calls.display(), keys);
  const KeyMap& map = key_map(calls);
  if (auto error = calls.sync()) return fail("the keyboard state cannot be read: " + *error);
  for (int c = std::max(map.min_code, 0); c <= map.max_code && c < 256; ++c) {
    if (!(keys[c / 8] & (1 << (c % 8)))) continue;
    for (uint32_t sym : syms)
      if (sym != 0 && map.carries(c, sym)) return true;
  }
  return false;
}

void X11Input::watch_local_input(bool on) {
  local_.follow(on);
}

Result<std::chrono::milliseconds> X11Input::idle_for() {
  if (local_.follows_devices()) return local_.idle_for(std::nullopt);
  std::optional<std::chrono::steady_clock::time_point> injected;
  {
    XCalls calls(*connection_, this);
    injected = last_injected_;
  }
  return local_.idle_for(injected);
}

std::vector<FacilityNote> X11Input::describe() const {
  const auto& e = connection_->extensions();
  std::vector<FacilityNote> notes = {
      {!e.xtest, e.xtest ? "input: XTest, keys by a US layout's keysyms, characters through spare key codes"
                         : "input: the X server has no XTEST: remote input is off"},
  };
  if (!e.xkb)
    notes.push_back(
        {true, "input: no XKB: locked or latched modifiers are not seen by the guard of refused keys"});
  for (auto& note : local_.describe()) notes.push_back(std::move(note));
  return notes;
}

}  // namespace korvane::platform::linux_layer

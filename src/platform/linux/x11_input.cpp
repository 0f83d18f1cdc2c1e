#include "platform/linux/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace korvane::platform::linux_layer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t max_spare_codes = 8;
// Clients look a key code up in the map when they handle the key, which may be a little after it
// was sent: a spare code is mapped anew only when it has not typed anything for this long.
constexpr auto spare_reuse_gap = 20ms;
// Spare codes go back to empty once typing has paused for this long (at the next send).
constexpr auto spare_idle_limit = 2s;
// A wheel amount beyond any real wheel's does not turn into a flood of clicks.
constexpr int32_t max_notches_per_event = 1000;

// The server's key map as it is now: keysyms_per_code keysyms for each code from min_code.
struct KeyMap {
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  std::vector<KeySym> syms;

  KeySym at(int code, int column) const {
    if (code < min_code || code > max_code || column >= per_code) return NoSymbol;
    return syms[static_cast<size_t>(code - min_code) * per_code + column];
  }
  bool empty(int code) const {
    for (int c = 0; c < per_code; ++c)
      if (at(code, c) != NoSymbol) return false;
    return true;
  }
  bool carries(int code, KeySym sym) const {
    for (int c = 0; c < per_code; ++c)
      if (at(code, c) == sym) return true;
    return false;
  }
  void set(int code, KeySym sym) {
    for (int c = 0; c < per_code; ++c)
      syms[static_cast<size_t>(code - min_code) * per_code + c] = c < 2 ? sym : NoSymbol;
  }
};

KeyMap read_key_map(Display* d) {
  KeyMap map;
  XDisplayKeycodes(d, &map.min_code, &map.max_code);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(map.min_code), map.max_code - map.min_code + 1,
                                     &map.per_code);
  if (!syms) {
    map.per_code = 0;
    return map;
  }
  map.syms.assign(syms, syms + static_cast<size_t>(map.max_code - map.min_code + 1) * map.per_code);
  XFree(syms);
  return map;
}

// Protocol button bits to X buttons: left 1, middle 2, right 3.
struct ButtonMap {
  uint8_t bit;
  unsigned x_button;
};
constexpr ButtonMap button_map[] = {{button::left, 1}, {button::middle, 2}, {button::right, 3}};

// An idle time this long says: nothing local in living memory.
constexpr auto long_idle = std::chrono::hours(24);

void click(Display* d, unsigned button, int32_t times) {
  for (int32_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

}  // namespace

// Key codes that injected input holds down, and the spare codes this object maps.
struct X11Input::Keys {
  struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol;  // what it types now; NoSymbol while it is empty
    Clock::time_point used{};
    bool held = false;
  };
  std::vector<Spare> spares;
  std::set<KeyCode> held;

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
  bool is_spare(int code) const {
    return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return s.code == code; });
  }
  // The key code of the map's own that carries `sym`, preferring one where it comes first.
  std::optional<KeyCode> own_code(const KeyMap& map, KeySym sym) const {
    for (int column = 0; column < map.per_code; ++column)
      for (int code = map.min_code; code <= map.max_code; ++code)
        if (map.at(code, column) == sym && !is_spare(code)) return static_cast<KeyCode>(code);
    return std::nullopt;
  }

  // A spare that types `sym`, mapping one now when none does; null when none is free now (every
  // spare is held, or was used too recently to be mapped anew).
  Spare* spare_for(Display* d, KeyMap& map, KeySym sym) {
    if (Spare* s = typing(sym)) {
      s->used = Clock::now();
      return s;
    }
    // A code never used yet, else the one unused for longest.
    Spare* pick = nullptr;
    if (spares.size() < max_spare_codes) {
      for (int code = map.max_code; code >= map.min_code && !pick; --code)
        if (map.empty(code) && !is_spare(code))
          pick = &spares.emplace_back(Spare{static_cast<KeyCode>(code)});
    }
    if (!pick)
      for (Spare& s : spares)
        if (!s.held && (!pick || s.used < pick->used)) pick = &s;
    if (!pick) return nullptr;
    if (pick->sym != NoSymbol && Clock::now() < pick->used + spare_reuse_gap) return nullptr;
    KeySym both[2] = {sym, sym};  // the same with Shift
    XChangeKeyboardMapping(d, pick->code, 2, both, 1);
    map.set(pick->code, sym);
    pick->sym = sym;
    pick->used = Clock::now();
    return pick;
  }

  void empty(Display* d, Spare& s) {
    if (s.held || s.sym == NoSymbol) return;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(d, s.code, 1, &none, 1);
    s.sym = NoSymbol;
  }
};

// One send: the connection's calls and what they read once.
struct X11Input::Batch {
  XCalls& calls;
  std::optional<KeyMap> map;

  Display* display() const { return calls.display(); }
  KeyMap& key_map(Keys& keys) {
    if (!map) {
      map = read_key_map(display());
      keys.check(*map);
    }
    return *map;
  }
};

X11Input::X11Input(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)), keys_(std::make_unique<Keys>()) {}

X11Input::~X11Input() {
  if (!connection_->extensions().xtest) return;
  XCalls calls(*connection_);
  Batch batch{calls, {}};
  release_everything(batch);
  batch.key_map(*keys_);
  for (auto& s : keys_->spares) {
    s.held = false;
    keys_->empty(calls.display(), s);
  }
  calls.sync();
}

void X11Input::release_everything(Batch& batch) {
  Display* d = batch.display();
  for (KeyCode code : keys_->held) XTestFakeKeyEvent(d, code, False, CurrentTime);
  keys_->held.clear();
  for (auto& s : keys_->spares) s.held = false;
  for (unsigned button = 1; button <= 3; ++button)
    if (held_buttons_ & (1u << button)) XTestFakeButtonEvent(d, button, False, CurrentTime);
  held_buttons_ = 0;
}

void X11Input::release_all() {
  if (!connection_->extensions().xtest) return;
  XCalls calls(*connection_);
  Batch batch{calls, {}};
  release_everything(batch);
  calls.sync();
}

namespace {

bool is_release(const InputEvent& event) {
  if (const auto* key = std::get_if<KeyInput>(&event)) return !key->down;
  if (const auto* pointer = std::get_if<PointerInput>(&event))
    return !pointer->move_to && pointer->press == 0;
  return false;
}

}  // namespace

Result<size_t> X11Input::send(std::span<const InputEvent> events) {
  if (!connection_->extensions().xtest) return fail("the X server offers no XTEST: no synthetic input");
  XCalls calls(*connection_);
  const bool reaches_user = connection_->local() && calls.lock_state() == InputState::reaches_user;

  Batch batch{calls, {}};
  if (std::any_of(keys_->spares.begin(), keys_->spares.end(), [](const Keys::Spare& s) {
        return !s.held && s.sym != NoSymbol && Clock::now() - s.used > spare_idle_limit;
      })) {
    batch.key_map(*keys_);
    for (auto& s : keys_->spares)
      if (Clock::now() - s.used > spare_idle_limit) keys_->empty(calls.display(), s);
  }

  size_t sent = 0;
  for (const auto& event : events) {
    if (!reaches_user && !is_release(event)) break;
    const bool ok = std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PointerInput>)
            return send_pointer(batch, e);
          else if constexpr (std::is_same_v<E, WheelInput>)
            return send_wheel(batch, e);
          else
            return send_key(batch, e);
        },
        event);
    if (!ok) break;
    if (!is_release(event)) last_injected_ = Clock::now();
    ++sent;
  }
  if (auto error = calls.sync()) return fail("the X server refused injected input: " + *error);
  return sent;
}

bool X11Input::send_pointer(Batch& batch, const PointerInput& pointer) {
  Display* d = batch.display();
  if (pointer.move_to) {
    // The root window's origin is the virtual screen's; the server keeps the pointer within it.
    XTestFakeMotionEvent(d, DefaultScreen(d), pointer.move_to->x, pointer.move_to->y, CurrentTime);
  }
  for (const auto& b : button_map) {
    if (!(pointer.press & b.bit)) continue;
    XTestFakeButtonEvent(d, b.x_button, True, CurrentTime);
    held_buttons_ |= static_cast<uint8_t>(1u << b.x_button);
  }
  for (const auto& b : button_map) {
    if (!(pointer.release & b.bit) || !(held_buttons_ & (1u << b.x_button))) continue;
    XTestFakeButtonEvent(d, b.x_button, False, CurrentTime);
    held_buttons_ &= static_cast<uint8_t>(~(1u << b.x_button));
  }
  return true;
}

bool X11Input::send_wheel(Batch& batch, const WheelInput& wheel) {
  Display* d = batch.display();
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

HeldModifiers X11Input::held_modifiers(Batch& batch) {
  char keys[32] = {};
  XQueryKeymap(batch.display(), keys);
  const KeyMap& map = batch.key_map(*keys_);
  auto down = [&](std::initializer_list<KeySym> syms) {
    for (int code = map.min_code; code <= map.max_code && code < 256; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      for (KeySym sym : syms)
        if (map.carries(code, sym)) return true;
    }
    return false;
  };
  return {down({XK_Control_L, XK_Control_R}), down({XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}),
          down({XK_Super_L, XK_Super_R})};
}

bool X11Input::send_key(Batch& batch, const KeyInput& key) {
  const KeySym sym = keysym_for_virtual_key(key.code);
  if (sym == NoSymbol) return !key.down;  // no key types it, so none holds it down
  KeyMap& map = batch.key_map(*keys_);
  KeyCode code = 0;
  if (Keys::Spare* spare = keys_->typing(sym)) {
    code = spare->code;
  } else if (auto own = keys_->own_code(map, sym)) {
    code = *own;
  } else if (!key.down) {
    return true;
  } else if (Keys::Spare* fresh = keys_->spare_for(batch.display(), map, sym)) {
    code = fresh->code;
  } else {
    return false;
  }
  if (!key.down) {
    // Only what this facility holds is let go: a key-up must not lift the local user's key.
    if (!keys_->held.erase(code)) return true;
    for (auto& s : keys_->spares)
      if (s.code == code) s.held = false;
    XTestFakeKeyEvent(batch.display(), code, False, CurrentTime);
    return true;
  }
  if (completes_refused(key.code, held_modifiers(batch))) return false;
  for (auto& s : keys_->spares)
    if (s.code == code) {
      s.held = true;
      s.used = Clock::now();
    }
  XTestFakeKeyEvent(batch.display(), code, True, CurrentTime);
  keys_->held.insert(code);
  return true;
}

Result<size_t> X11Input::type(std::u32string_view text) {
  if (!connection_->extensions().xtest) return fail("the X server offers no XTEST: no synthetic input");
  XCalls calls(*connection_);
  if (!connection_->local() || calls.lock_state() != InputState::reaches_user) return size_t{0};
  Batch batch{calls, {}};
  const HeldModifiers mods = held_modifiers(batch);
  size_t done = 0;
  for (char32_t cp : text) {
    // With a Ctrl, Alt or Windows key down a character would be a shortcut, not text.
    if (!(mods.ctrl || mods.alt || mods.win) && type_one(batch, cp) == Typed::later) break;
    ++done;
  }
  if (auto error = calls.sync()) return fail("the X server refused typed input: " + *error);
  return done;
}

// A character is typed whole (pressed and released): a release that never comes, say because the
// screen locked in between, then cannot leave a key repeating it.
X11Input::Typed X11Input::type_one(Batch& batch, char32_t cp) {
  const KeySym sym = keysym_for_code_point(cp);
  if (sym == NoSymbol) return Typed::done;  // nothing types it: left out
  KeyMap& map = batch.key_map(*keys_);
  // Control characters press their own keys (Return, Tab, Escape) where the map has them; the
  // rest go through a spare code, since the map's own key may need a modifier or sit in another
  // group.
  std::optional<KeyCode> code;
  if (cp < 0x20) code = keys_->own_code(map, sym);
  if (!code) {
    Keys::Spare* spare = keys_->spare_for(batch.display(), map, sym);
    if (!spare) return Typed::later;
    code = spare->code;
  }
  XTestFakeKeyEvent(batch.display(), *code, True, CurrentTime);
  XTestFakeKeyEvent(batch.display(), *code, False, CurrentTime);
  last_injected_ = Clock::now();
  return Typed::done;
}

Result<bool> X11Input::key_down(uint16_t code) {
  const auto syms = keysyms_held_as(code);
  if (syms[0] == 0) return false;  // X has no such key, so nobody holds it
  XCalls calls(*connection_);
  char keys[32] = {};
  XQueryKeymap(calls.display(), keys);
  const KeyMap map = read_key_map(calls.display());
  if (auto error = calls.sync()) return fail("the keyboard state cannot be read: " + *error);
  for (int c = map.min_code; c <= map.max_code && c < 256; ++c) {
    if (!(keys[c / 8] & (1 << (c % 8)))) continue;
    for (uint32_t sym : syms)
      if (sym != 0 && map.carries(c, sym)) return true;
  }
  return false;
}

void X11Input::watch_local_input(bool on) {
  XCalls calls(*connection_);
  watching_ = on;
}

Result<std::chrono::milliseconds> X11Input::idle_for() {
  if (!watching_) return fail("local input is not followed");
  if (!connection_->extensions().screensaver)
    return fail("the X server offers no screen saver extension: no idle time");
  XCalls calls(*connection_);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return fail("out of memory for the idle time");
  const auto asked_at = Clock::now();
  const Status ok = XScreenSaverQueryInfo(calls.display(), DefaultRootWindow(calls.display()), info);
  const auto idle = std::chrono::milliseconds(info->idle);  // injected input included
  XFree(info);
  if (!ok) return fail("the idle time cannot be read: " + calls.sync().value_or("no answer"));
  // Input at or before our own last injection is our own: the local devices were left alone at
  // least since then.
  if (last_injected_ && asked_at - idle <= *last_injected_ + std::chrono::milliseconds(1))
    return std::chrono::duration_cast<std::chrono::milliseconds>(long_idle);
  return idle;
}

std::vector<FacilityNote> X11Input::describe() const {
  const auto& e = connection_->extensions();
  return {
      {!e.xtest, e.xtest ? "input: XTest, keys by a US layout's keysyms, characters through spare key codes"
                         : "input: the X server has no XTEST: remote input is off"},
      {!e.screensaver, e.screensaver
                           ? "input: local use from the screen saver extension's idle time"
                           : "input: no screen saver extension: the local devices' use is unknown, so "
                             "remote input always yields to the local user"},
  };
}

}  // namespace korvane::platform::linux_layer

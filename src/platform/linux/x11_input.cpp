#include "platform/linux/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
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

bool is_high_surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

struct ButtonChange {
  uint32_t flag;
  unsigned button;
  bool press;
};
constexpr ButtonChange button_changes[] = {
    {mouse_flags::left_down, 1, true},   {mouse_flags::left_up, 1, false},
    {mouse_flags::right_down, 3, true},  {mouse_flags::right_up, 3, false},
    {mouse_flags::middle_down, 2, true}, {mouse_flags::middle_up, 2, false},
};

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

  // A spare that types `sym`, mapping one now when none does; null when every spare is held.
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
    if (pick->sym != NoSymbol) std::this_thread::sleep_until(pick->used + spare_reuse_gap);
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
  std::optional<Rect> root;
  std::optional<Rect> primary;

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
  Display* d = calls.display();
  for (KeyCode code : keys_->held) XTestFakeKeyEvent(d, code, False, CurrentTime);
  for (unsigned button = 1; button <= 3; ++button)
    if (held_buttons_ & (1u << button)) XTestFakeButtonEvent(d, button, False, CurrentTime);
  KeyMap map = read_key_map(d);
  keys_->check(map);
  for (auto& s : keys_->spares) {
    s.held = false;
    keys_->empty(d, s);
  }
  calls.sync();
}

Result<size_t> X11Input::send(std::span<const InputEvent> events) {
  if (!connection_->extensions().xtest) return fail("the X server offers no XTEST: no synthetic input");
  XCalls calls(*connection_);
  auto lock = calls.lock_state();
  if (!lock) return std::unexpected(lock.error());
  if (*lock != LockState::open) return size_t{0};

  Batch batch{calls, {}, {}, {}};
  if (std::any_of(keys_->spares.begin(), keys_->spares.end(), [](const Keys::Spare& s) {
        return !s.held && s.sym != NoSymbol && Clock::now() - s.used > spare_idle_limit;
      })) {
    batch.key_map(*keys_);
    for (auto& s : keys_->spares)
      if (Clock::now() - s.used > spare_idle_limit) keys_->empty(calls.display(), s);
  }

  size_t sent = 0;
  for (const auto& event : events) {
    const bool ok = std::visit(
        [&](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, MouseInput>)
            return send_mouse(batch, e);
          else
            return e.flags & key_flags::unicode ? send_unit(batch, e) : send_key(batch, e);
        },
        event);
    if (!ok) break;
    ++sent;
  }
  if (auto error = calls.sync()) return fail("the X server refused injected input: " + *error);
  return sent;
}

bool X11Input::send_mouse(Batch& batch, const MouseInput& mouse) {
  Display* d = batch.display();
  if (mouse.flags & mouse_flags::move) {
    if (mouse.flags & mouse_flags::absolute) {
      // Across the whole root window, or like the system it comes from, across the primary monitor.
      std::optional<Rect>& span = mouse.flags & mouse_flags::virtual_desktop ? batch.root : batch.primary;
      if (!span) {
        if (mouse.flags & mouse_flags::virtual_desktop) {
          auto root = batch.calls.root_rect();
          if (!root) return false;
          span = *root;
        } else {
          auto monitors = batch.calls.monitors();
          if (!monitors) return false;
          span = std::find_if(monitors->begin(), monitors->end(), [](const Monitor& m) {
                   return m.primary;
                 })->bounds;
        }
      }
      XTestFakeMotionEvent(d, DefaultScreen(d), absolute_to_pixel(mouse.dx, span->x, span->width),
                           absolute_to_pixel(mouse.dy, span->y, span->height), CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(d, mouse.dx, mouse.dy, CurrentTime);
    }
  }
  for (const auto& change : button_changes) {
    if (!(mouse.flags & change.flag)) continue;
    XTestFakeButtonEvent(d, change.button, change.press ? True : False, CurrentTime);
    if (change.press)
      held_buttons_ |= static_cast<uint8_t>(1u << change.button);
    else
      held_buttons_ &= static_cast<uint8_t>(~(1u << change.button));
  }
  // Away from the user is button 4, towards 5; right is 7, left 6.
  if (mouse.flags & mouse_flags::wheel) {
    const int32_t n = std::clamp(vertical_.add(mouse.wheel), -max_notches_per_event, max_notches_per_event);
    click(d, n > 0 ? 4 : 5, n > 0 ? n : -n);
  }
  if (mouse.flags & mouse_flags::horizontal_wheel) {
    const int32_t n = std::clamp(horizontal_.add(mouse.wheel), -max_notches_per_event, max_notches_per_event);
    click(d, n > 0 ? 7 : 6, n > 0 ? n : -n);
  }
  return true;
}

bool X11Input::send_key(Batch& batch, const KeyInput& key) {
  const KeySym sym = keysym_for_virtual_key(key.virtual_key);
  if (sym == NoSymbol) return false;
  const bool down = !(key.flags & key_flags::key_up);
  KeyMap& map = batch.key_map(*keys_);
  KeyCode code = 0;
  if (Keys::Spare* spare = keys_->typing(sym)) {
    spare->held = down;
    spare->used = Clock::now();
    code = spare->code;
  } else if (auto own = keys_->own_code(map, sym)) {
    code = *own;
  } else if (!down) {
    return true;  // no key types it, so none holds it down
  } else if (Keys::Spare* fresh = keys_->spare_for(batch.display(), map, sym)) {
    fresh->held = true;
    code = fresh->code;
  } else {
    return false;
  }
  XTestFakeKeyEvent(batch.display(), code, down ? True : False, CurrentTime);
  if (down)
    keys_->held.insert(code);
  else
    keys_->held.erase(code);
  return true;
}

// A character is typed whole (pressed and released) at its key-down: a release that never comes,
// say because the screen locked in between, then cannot leave a key repeating it.
bool X11Input::send_unit(Batch& batch, const KeyInput& key) {
  const auto unit = static_cast<char16_t>(key.scan);
  const bool up = key.flags & key_flags::key_up;
  if (is_high_surrogate(unit)) {
    if (!up) high_surrogate_ = unit;
    return true;
  }
  if (up) return true;
  char32_t cp = unit;
  if (is_low_surrogate(unit)) {
    if (!high_surrogate_) return false;
    cp = 0x10000 + ((char32_t{*high_surrogate_} - 0xD800) << 10) + (unit - 0xDC00);
  }
  high_surrogate_.reset();
  const KeySym sym = keysym_for_code_point(cp);
  if (sym == NoSymbol) return false;
  KeyMap& map = batch.key_map(*keys_);
  // Control characters press their own keys (Return, Tab, ...) where the map has them; the rest
  // go through a spare code, since the map's own key may need a modifier or sit in another group.
  std::optional<KeyCode> code;
  if (cp < 0x20 || cp == 0x7F) code = keys_->own_code(map, sym);
  if (!code) {
    Keys::Spare* spare = keys_->spare_for(batch.display(), map, sym);
    if (!spare) return false;
    code = spare->code;
  }
  XTestFakeKeyEvent(batch.display(), *code, True, CurrentTime);
  XTestFakeKeyEvent(batch.display(), *code, False, CurrentTime);
  return true;
}

Result<bool> X11Input::key_down(uint16_t virtual_key) {
  const auto syms = keysyms_held_as(virtual_key);
  if (syms[0] == 0) return false;  // X has no such key, so nobody holds it
  XCalls calls(*connection_);
  char keys[32] = {};
  XQueryKeymap(calls.display(), keys);
  const KeyMap map = read_key_map(calls.display());
  if (auto error = calls.sync()) return fail("the keyboard state cannot be read: " + *error);
  for (int code = map.min_code; code <= map.max_code && code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    for (uint32_t sym : syms)
      if (sym != 0 && map.carries(code, sym)) return true;
  }
  return false;
}

Result<uint32_t> X11Input::last_input_tick() {
  if (!connection_->extensions().screensaver)
    return fail("the X server offers no screen saver extension: no idle time");
  XCalls calls(*connection_);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return fail("out of memory for the idle time");
  // The tick is read before the question: read after it, the answer's travel time would make
  // our own last injection look a millisecond later than it was, as if the user had moved.
  const uint32_t asked_at = tick_count();
  const Status ok = XScreenSaverQueryInfo(calls.display(), DefaultRootWindow(calls.display()), info);
  const unsigned long idle = info->idle;  // ms since the last input, whatever the saver's state
  XFree(info);
  if (!ok) return fail("the idle time cannot be read: " + calls.sync().value_or("no answer"));
  return asked_at - static_cast<uint32_t>(idle);
}

uint32_t X11Input::tick_count() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1'000'000u);
}

Result<Rect> X11Input::virtual_desktop() {
  XCalls calls(*connection_);
  return calls.root_rect();
}

std::vector<FacilityNote> X11Input::describe() const {
  const auto& e = connection_->extensions();
  return {
      {!e.xtest, e.xtest ? "input: XTest, keys by a US layout's keysyms, characters through spare key codes"
                         : "input: the X server has no XTEST: remote input is off"},
      {!e.screensaver, e.screensaver ? "input: last input time from the screen saver extension's idle time"
                                     : "input: no screen saver extension: the last input time is unknown, so "
                                       "remote input always yields to the local user"},
  };
}

}  // namespace korvane::platform::linux_layer

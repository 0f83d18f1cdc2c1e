#include "platform/linux/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "platform/linux/x11_connection.h"

namespace korvane::platform::linux_layer {

KeyMap KeyMap::read(_XDisplay* d) {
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

unsigned long KeyMap::at(int code, int column) const {
  if (code < min_code || code > max_code || column >= per_code) return NoSymbol;
  return syms[static_cast<size_t>(code - min_code) * per_code + column];
}

bool KeyMap::empty(int code) const {
  for (int c = 0; c < per_code; ++c)
    if (at(code, c) != NoSymbol) return false;
  return true;
}

bool KeyMap::carries(int code, unsigned long sym) const {
  for (int c = 0; c < per_code; ++c)
    if (at(code, c) == sym) return true;
  return false;
}

void KeyMap::set(int code, unsigned long sym) {
  if (code < min_code || code > max_code) return;
  for (int c = 0; c < per_code; ++c)
    syms[static_cast<size_t>(code - min_code) * per_code + c] = c < 2 ? sym : NoSymbol;
}

KeyMap& ServerKeyboard::map(XCalls& calls) {
  if (!map_) {
    map_ = KeyMap::read(calls.display());
    ++generation_;
  }
  return *map_;
}

void ServerKeyboard::changed() {
  map_.reset();
  rows_.reset();
}

HeldModifiers ServerKeyboard::modifiers(XCalls& calls) {
  Display* d = calls.display();
  HeldModifiers held;
  // The modifiers in effect as the server's clients see them: of the keys down, and locked or
  // latched ones (sticky keys, say).
  XkbStateRec state{};
  if (calls.connection().extensions().xkb && XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
    held.ctrl = (state.mods & ControlMask) != 0;
    held.alt = (state.mods & Mod1Mask) != 0;
    held.win = (state.mods & Mod4Mask) != 0;
    return held;
  }
  // Without XKB: the keys down that sit in the Control, Mod1 or Mod4 row or carry such a keysym.
  const KeyMap& keys = map(calls);
  if (!rows_) {
    rows_.emplace();
    if (XModifierKeymap* modmap = XGetModifierMapping(d)) {
      const int rows[3] = {ControlMapIndex, Mod1MapIndex, Mod4MapIndex};
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < modmap->max_keypermod; ++k)
          if (KeyCode code = modmap->modifiermap[rows[r] * modmap->max_keypermod + k])
            (*rows_)[r].push_back(code);
      XFreeModifiermap(modmap);
    }
  }
  char down[32] = {};
  XQueryKeymap(d, down);
  for (int code = std::max(keys.min_code, 0); code <= keys.max_code && code < 256; ++code) {
    if (!(down[code / 8] & (1 << (code % 8)))) continue;
    auto in_row = [&](int r) { return std::ranges::find((*rows_)[r], code) != (*rows_)[r].end(); };
    auto carries = [&](std::initializer_list<unsigned long> syms) {
      return std::ranges::any_of(syms, [&](unsigned long s) { return keys.carries(code, s); });
    };
    held.ctrl |= in_row(0) || carries({XK_Control_L, XK_Control_R});
    held.alt |= in_row(1) || carries({XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R});
    held.win |= in_row(2) || carries({XK_Super_L, XK_Super_R, XK_Hyper_L, XK_Hyper_R});
  }
  return held;
}

bool ServerKeyboard::press_refused(XCalls& calls, int code) {
  const KeyMap& keys = map(calls);
  std::vector<uint16_t> guarded;
  for (int column = 0; column < keys.per_code; ++column)
    if (uint16_t key = guarded_key_of_keysym(static_cast<uint32_t>(keys.at(code, column))))
      guarded.push_back(key);
  if (guarded.empty()) return false;
  const HeldModifiers held = modifiers(calls);
  return std::ranges::any_of(guarded, [&](uint16_t key) { return completes_refused(key, held); });
}

}  // namespace korvane::platform::linux_layer

#pragma once
// The keyboard as the X server holds it, for the input facility: its key map and modifier rows
// (kept until the server says they changed), what is down on it now, and whether a key press
// would complete a refused combination there.
//
// A press is judged by the server's own state, whoever produced it: the Control, Mod1 (Alt) and
// Mod4 (Super) modifiers in effect as XKB reports them (of the keys down, locked or latched), and
// every keysym the pressed key code carries in any column: a numeric-keypad Delete or End, the
// terminal-switch and server-ending keysyms, and a spare code mapped to F1 count as much as the
// keys of those names. A server without XKB (none that runs today) gives the keys down that sit in
// those modifiers' rows or carry their keysyms.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/input.h"
#include "platform/linux/x11_key_mapping.h"

struct _XDisplay;

namespace korvane::platform::linux_layer {

class XCalls;

// The server's key map: `per_code` keysyms for each code from `min_code` to `max_code`.
struct KeyMap {
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  std::vector<unsigned long> syms;

  static KeyMap read(_XDisplay* display);
  unsigned long at(int code, int column) const;
  bool empty(int code) const;
  bool carries(int code, unsigned long sym) const;
  // What our own change of one code to `sym` (in its first two columns) makes of the copy.
  void set(int code, unsigned long sym);
};

class ServerKeyboard {
 public:
  // The map, read again only after the server announced a change (`changed`).
  KeyMap& map(XCalls& calls);
  // Counts the readings of the map: what was checked against one copy holds until this changes.
  uint64_t generation() const { return generation_; }
  // A MappingNotify: the key map or the modifier rows changed.
  void changed();

  // The modifiers in effect on the server now (one round trip).
  HeldModifiers modifiers(XCalls& calls);
  // Whether pressing `code` now completes a refused combination.
  bool press_refused(XCalls& calls, int code);

 private:
  std::optional<KeyMap> map_;
  uint64_t generation_ = 0;
  // The key codes of the Control, Mod1 and Mod4 rows.
  std::optional<std::array<std::vector<int>, 3>> rows_;
};

}  // namespace korvane::platform::linux_layer

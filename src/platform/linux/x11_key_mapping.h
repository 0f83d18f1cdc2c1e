#pragma once
// The pure mappings of the X11 input, apart for their tests: protocol key codes to keysyms,
// characters to keysyms, keysyms to the keys the refusal rules guard, and wheel amounts to notches.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <cstdint>

#include "platform/input.h"

namespace korvane::platform::linux_layer {

// The keysym a virtual-key code names on a US layout; 0 when X has none. Shift, Ctrl and Alt in
// their generic form (16, 17, 18) are the left keys.
constexpr uint32_t keysym_for_virtual_key(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);    // F1 to F24
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);  // numpad digits
  struct Entry {
    uint16_t vk;
    uint32_t keysym;
  };
  constexpr Entry table[] = {
      {0x08, XK_BackSpace},
      {0x09, XK_Tab},
      {0x0C, XK_Clear},
      {0x0D, XK_Return},
      {0x10, XK_Shift_L},
      {0x11, XK_Control_L},
      {0x12, XK_Alt_L},
      {0x13, XK_Pause},
      {0x14, XK_Caps_Lock},
      {0x1B, XK_Escape},
      {0x20, XK_space},
      {0x21, XK_Prior},
      {0x22, XK_Next},
      {0x23, XK_End},
      {0x24, XK_Home},
      {0x25, XK_Left},
      {0x26, XK_Up},
      {0x27, XK_Right},
      {0x28, XK_Down},
      {0x29, XK_Select},
      {0x2A, XK_Print},
      {0x2B, XK_Execute},
      {0x2C, XK_Print},
      {0x2D, XK_Insert},
      {0x2E, XK_Delete},
      {0x2F, XK_Help},
      {0x5B, XK_Super_L},
      {0x5C, XK_Super_R},
      {0x5D, XK_Menu},
      {0x5F, XF86XK_Sleep},
      {0x6A, XK_KP_Multiply},
      {0x6B, XK_KP_Add},
      {0x6C, XK_KP_Separator},
      {0x6D, XK_KP_Subtract},
      {0x6E, XK_KP_Decimal},
      {0x6F, XK_KP_Divide},
      {0x90, XK_Num_Lock},
      {0x91, XK_Scroll_Lock},
      {0xA0, XK_Shift_L},
      {0xA1, XK_Shift_R},
      {0xA2, XK_Control_L},
      {0xA3, XK_Control_R},
      {0xA4, XK_Alt_L},
      {0xA5, XK_Alt_R},
      {0xA6, XF86XK_Back},
      {0xA7, XF86XK_Forward},
      {0xA8, XF86XK_Refresh},
      {0xA9, XF86XK_Stop},
      {0xAA, XF86XK_Search},
      {0xAB, XF86XK_Favorites},
      {0xAC, XF86XK_HomePage},
      {0xAD, XF86XK_AudioMute},
      {0xAE, XF86XK_AudioLowerVolume},
      {0xAF, XF86XK_AudioRaiseVolume},
      {0xB0, XF86XK_AudioNext},
      {0xB1, XF86XK_AudioPrev},
      {0xB2, XF86XK_AudioStop},
      {0xB3, XF86XK_AudioPlay},
      {0xB4, XF86XK_Mail},
      {0xB5, XF86XK_AudioMedia},
      {0xB6, XF86XK_MyComputer},
      {0xB7, XF86XK_Calculator},
      {0xBA, XK_semicolon},
      {0xBB, XK_equal},
      {0xBC, XK_comma},
      {0xBD, XK_minus},
      {0xBE, XK_period},
      {0xBF, XK_slash},
      {0xC0, XK_grave},
      {0xDB, XK_bracketleft},
      {0xDC, XK_backslash},
      {0xDD, XK_bracketright},
      {0xDE, XK_apostrophe},
      {0xE2, XK_less},  // the extra key of 102-key boards, left of Z
  };
  for (const auto& e : table)
    if (e.vk == vk) return e.keysym;
  return 0;
}

// The keysyms whose keys make `vk` count as down: both sides for the generic Shift, Ctrl and Alt,
// else the key's own (0 in the second place; both 0 when X has no such key).
constexpr std::array<uint32_t, 2> keysyms_held_as(uint16_t vk) {
  switch (vk) {
    case 0x10:
      return {XK_Shift_L, XK_Shift_R};
    case 0x11:
      return {XK_Control_L, XK_Control_R};
    case 0x12:
      return {XK_Alt_L, XK_Alt_R};
    default:
      return {keysym_for_virtual_key(vk), 0};
  }
}

// The keysym that types a Unicode code point: Tab, Return and Escape for their control
// characters, Latin-1 keysyms for Latin-1 characters, and keysym 0x1000000 + cp above; 0 (nothing
// types it) for other control characters, surrogates and values beyond Unicode. Backspace and DEL
// are left out on purpose: typed as keys they could complete a combination that is refused.
constexpr uint32_t keysym_for_code_point(char32_t cp) {
  switch (cp) {
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  if (cp <= 0xFF) return cp;
  return 0x1000000 + cp;
}

// The live protocol key whose refusal rules a keysym falls under (completes_refused): Delete,
// End, Backspace, F1 to F12 and L, with the keypad's Delete and End, the keysyms that switch to
// terminal 1 to 12 and the one that ends the server; 0 for every other keysym.
constexpr uint16_t guarded_key_of_keysym(uint32_t sym) {
  switch (sym) {
    case XK_Delete:
    case XK_KP_Delete:
      return key_code::del;
    case XK_End:
    case XK_KP_End:
      return key_code::end;
    case XK_BackSpace:
    case XK_Terminate_Server:
      return key_code::backspace;
    case XK_l:
    case XK_L:
      return key_code::l;
    default:
      break;
  }
  if (sym >= XK_F1 && sym <= XK_F12) return static_cast<uint16_t>(key_code::f1 + (sym - XK_F1));
  if (sym >= XF86XK_Switch_VT_1 && sym <= XF86XK_Switch_VT_12)
    return static_cast<uint16_t>(key_code::f1 + (sym - XF86XK_Switch_VT_1));
  return 0;
}

// Whole wheel notches (120 each) from wheel amounts. A partial notch waits for more in the same
// direction; a turn of direction forgets it, so that a full notch back is never eaten by it.
class WheelNotches {
 public:
  constexpr int32_t add(int32_t amount) {
    if (amount == 0) return 0;
    if ((remainder_ > 0 && amount < 0) || (remainder_ < 0 && amount > 0)) remainder_ = 0;
    const int64_t total = int64_t{remainder_} + amount;
    const auto notches = static_cast<int32_t>(total / 120);
    remainder_ = static_cast<int32_t>(total - int64_t{notches} * 120);
    return notches;
  }
  constexpr int32_t remainder() const { return remainder_; }

 private:
  int32_t remainder_ = 0;
};

}  // namespace korvane::platform::linux_layer

// The pure parts of the X11 input: key codes to keysyms, characters to keysyms and wheel amounts
// to notches. The server side runs in x11_input_itest.
#include "platform/linux/x11_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace korvane::platform::linux_layer;

TEST(X11KeyMapping, VirtualKeysToUsLayoutKeysyms) {
  struct Case {
    uint16_t vk;
    uint32_t keysym;
  };
  const Case cases[] = {
      {'A', XK_a},
      {'Z', XK_z},
      {'0', XK_0},
      {'9', XK_9},
      {0x70, XK_F1},
      {0x7B, XK_F12},
      {0x7C, XK_F13},
      {0x87, XK_F24},
      {0x60, XK_KP_0},
      {0x69, XK_KP_9},
      {0x6A, XK_KP_Multiply},
      {0x6B, XK_KP_Add},
      {0x6D, XK_KP_Subtract},
      {0x6E, XK_KP_Decimal},
      {0x6F, XK_KP_Divide},
      {0x08, XK_BackSpace},
      {0x09, XK_Tab},
      {0x0D, XK_Return},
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
      {0x2D, XK_Insert},
      {0x2E, XK_Delete},
      {0x10, XK_Shift_L},  // the generic modifiers are the left keys
      {0x11, XK_Control_L},
      {0x12, XK_Alt_L},
      {0xA0, XK_Shift_L},
      {0xA1, XK_Shift_R},
      {0xA2, XK_Control_L},
      {0xA3, XK_Control_R},
      {0xA4, XK_Alt_L},
      {0xA5, XK_Alt_R},
      {0x5B, XK_Super_L},
      {0x5C, XK_Super_R},
      {0x5D, XK_Menu},
      {0x14, XK_Caps_Lock},
      {0x90, XK_Num_Lock},
      {0xBA, XK_semicolon},  // the punctuation of a US layout, its ends and the odd one out
      {0xC0, XK_grave},
      {0xDB, XK_bracketleft},
      {0xDE, XK_apostrophe},
      {0xE2, XK_less},
      {0xAD, XF86XK_AudioMute},
      {0xB3, XF86XK_AudioPlay},
      // No X key: nothing to send.
      {0, 0},
      {0x07, 0},
      {0x3A, 0},
      {0x40, 0},
      {0x5E, 0},
      {0x88, 0},  // after F24
      {0xE5, 0},
      {0xFF, 0},
      {0x1234, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(keysym_for_virtual_key(c.vk), c.keysym) << "vk " << c.vk;
}

TEST(X11KeyMapping, GenericModifiersCountEitherSide) {
  using Pair = std::array<uint32_t, 2>;
  EXPECT_EQ(keysyms_held_as(0x10), (Pair{XK_Shift_L, XK_Shift_R}));
  EXPECT_EQ(keysyms_held_as(0x11), (Pair{XK_Control_L, XK_Control_R}));
  EXPECT_EQ(keysyms_held_as(0x12), (Pair{XK_Alt_L, XK_Alt_R}));
  EXPECT_EQ(keysyms_held_as(0xA0), (Pair{XK_Shift_L, 0}));
  EXPECT_EQ(keysyms_held_as(0x5C), (Pair{XK_Super_R, 0}));
  EXPECT_EQ(keysyms_held_as(0xFF), (Pair{0, 0}));
}

TEST(X11KeyMapping, CodePointsToKeysyms) {
  struct Case {
    char32_t cp;
    uint32_t keysym;
  };
  const Case cases[] = {
      {U'a', 0x61},
      {U' ', 0x20},
      {U'~', 0x7E},
      {0xA0, 0xA0},  // Latin-1 keeps its own keysyms
      {0xE9, 0xE9},
      {0xFF, 0xFF},
      {0x100, 0x1000100},
      {0x20AC, 0x10020AC},
      {0x1F600, 0x101F600},
      {0x10FFFF, 0x110FFFF},
      {U'\r', XK_Return},
      {U'\n', XK_Return},
      {U'\t', XK_Tab},
      {0x1B, XK_Escape},
      {0x08, 0},  // backspace and DEL are never typed as the keys they name
      {0x7F, 0},
      {0x00, 0},
      {0x01, 0},
      {0x1F, 0},
      {0x85, 0},  // a C1 control
      {0x9F, 0},
      {0xD800, 0},
      {0xDFFF, 0},
      {0x110000, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keysym_for_code_point(c.cp), c.keysym) << std::hex << "U+" << static_cast<uint32_t>(c.cp);
}

// The keysyms a refused combination's last key stands for, whichever key carries them.
TEST(X11KeyMapping, KeysymsToTheKeysTheRefusalRulesGuard) {
  namespace kc = korvane::platform::key_code;
  struct Case {
    uint32_t keysym;
    uint16_t key;
  };
  const Case cases[] = {
      {XK_Delete, kc::del},
      {XK_KP_Delete, kc::del},
      {XK_End, kc::end},
      {XK_KP_End, kc::end},
      {XK_BackSpace, kc::backspace},
      {XK_Terminate_Server, kc::backspace},
      {XK_l, kc::l},
      {XK_L, kc::l},
      {XK_F1, kc::f1},
      {XK_F12, kc::f12},
      {XF86XK_Switch_VT_1, kc::f1},
      {XF86XK_Switch_VT_3, kc::f1 + 2},
      {XF86XK_Switch_VT_12, kc::f12},
      {XK_F13, 0},
      {XK_KP_Decimal, 0},
      {XK_KP_1, 0},
      {XK_Control_L, 0},
      {XK_a, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(guarded_key_of_keysym(c.keysym), c.key) << std::hex << c.keysym;
}

TEST(X11WheelNotches, WholeNotchesAndRemaindersPerDirection) {
  struct Case {
    std::vector<int32_t> amounts;
    std::vector<int32_t> notches;  // answered for each amount
    int32_t remainder;             // left at the end
  };
  const Case cases[] = {
      {{120}, {1}, 0},
      {{-120}, {-1}, 0},
      {{360}, {3}, 0},
      {{0}, {0}, 0},
      {{60, 60}, {0, 1}, 0},
      {{30, 30, 30, 30, 30}, {0, 0, 0, 1, 0}, 30},
      {{-50, -50, -50}, {0, 0, -1}, -30},
      {{130}, {1}, 10},
      {{-250}, {-2}, -10},
      {{60, -120}, {0, -1}, 0},  // a turn forgets the half notch instead of eating a whole one
      {{-100, 100, 30}, {0, 0, 1}, 10},
      {{60, 0, 60}, {0, 0, 1}, 0},  // nothing does not count as a turn
      {{4800, -4800}, {40, -40}, 0},
      {{2147483647}, {17895697}, 7},
  };
  for (const auto& c : cases) {
    WheelNotches wheel;
    std::vector<int32_t> seen;
    for (int32_t a : c.amounts) seen.push_back(wheel.add(a));
    EXPECT_EQ(seen, c.notches) << "first amount " << c.amounts[0];
    EXPECT_EQ(wheel.remainder(), c.remainder) << "first amount " << c.amounts[0];
  }
}

}  // namespace

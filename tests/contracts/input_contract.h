#pragma once
// What every Input (platform/input.h) must do, as one typed suite: the unit tests run it on the
// double, the integration tests on the X11 input under the private Xvfb, so that the double
// cannot drift from the real thing. What only X has (keysyms, spare key codes, the server's
// autorepeat, what XRecord sees reach the server) is checked on Linux alone, in x11_input_itest.cpp.
//
// An implementation type gives, besides a default constructor:
//   platform::Input& input();
//   void set_reaches_user(bool yes);      // the screen is unlocked or locked; returns once the
//                                         // input facility goes by it
//   platform::PhysicalPosition pointer(); // where the pointer is, as the system has it
//   uint8_t buttons();                    // the buttons down (platform::button bits), as the
//                                         // system has them, whoever holds them
//   void hold_elsewhere(uint16_t code, bool down);  // someone else (the user here, another
//                                                   // program) holds a key or lets it go
//   std::u32string typed();               // the characters that reached the focused window
//                                         // since the last call
//   void local_use();                     // the user here moves the mouse
//   void other_program_injects();         // another program injects a pointer move
//   void pass(std::chrono::milliseconds time);  // time passes
//   std::chrono::milliseconds repeat_delay();   // after this long the system repeats a held key
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/input.h"

namespace korvane::contract {

namespace input_contract {

using namespace std::chrono_literals;
namespace kc = platform::key_code;
using platform::InputEvent;
using platform::KeyInput;
using platform::PointerInput;
using platform::WheelInput;

inline InputEvent down(uint16_t code) {
  return KeyInput{code, true};
}
inline InputEvent up(uint16_t code) {
  return KeyInput{code, false};
}
inline InputEvent move(int32_t x, int32_t y) {
  return PointerInput{platform::PhysicalPosition{x, y}, 0, 0};
}
inline InputEvent press(uint8_t buttons) {
  return PointerInput{std::nullopt, buttons, 0};
}
inline InputEvent release(uint8_t buttons) {
  return PointerInput{std::nullopt, 0, buttons};
}

}  // namespace input_contract

template <class Impl>
class InputContract : public ::testing::Test {
 protected:
  Impl impl;
  platform::Input& input() { return impl.input(); }

  size_t send(std::vector<platform::InputEvent> events) {
    auto sent = input().send(events);
    EXPECT_TRUE(sent) << sent.error().message;
    return sent.value_or(0);
  }
  bool down_now(uint16_t code) {
    auto down = input().key_down(code);
    EXPECT_TRUE(down) << down.error().message;
    return down.value_or(false);
  }
  std::chrono::milliseconds idle() {
    auto idle = input().idle_for();
    EXPECT_TRUE(idle) << idle.error().message;
    return idle.value_or(std::chrono::milliseconds(0));
  }
};

TYPED_TEST_SUITE_P(InputContract);

TYPED_TEST_P(InputContract, ThePointerMovesToThePixel) {
  using namespace input_contract;
  const platform::PhysicalPosition points[] = {{0, 0}, {1, 1}, {639, 479}, {300, 20}, {5, 470}};
  for (auto p : points) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(this->send({move(p.x, p.y)}), 1u);
    EXPECT_EQ(this->impl.pointer(), p);
  }
}

TYPED_TEST_P(InputContract, ButtonsAndKeysStayDownUntilReleased) {
  using namespace input_contract;
  namespace button = platform::button;
  EXPECT_EQ(this->send({move(200, 100), press(button::left | button::right), down(kc::shift), down('K')}),
            4u);
  EXPECT_EQ(this->impl.buttons(), button::left | button::right);
  EXPECT_TRUE(this->down_now(kc::shift));
  EXPECT_TRUE(this->down_now(kc::left_shift));
  EXPECT_TRUE(this->down_now('K'));
  EXPECT_FALSE(this->down_now(kc::right_shift));
  EXPECT_FALSE(this->down_now('J'));

  EXPECT_EQ(this->send({release(button::right), up('K')}), 2u);
  EXPECT_EQ(this->impl.buttons(), button::left);
  EXPECT_FALSE(this->down_now('K'));
  EXPECT_TRUE(this->down_now(kc::shift));
  // A release of what is not held changes nothing and counts as sent.
  EXPECT_EQ(this->send({up('Q'), release(button::middle)}), 2u);
  EXPECT_EQ(this->impl.buttons(), button::left);
  EXPECT_EQ(this->send({release(button::left), up(kc::shift)}), 2u);
  EXPECT_EQ(this->impl.buttons(), 0);
  EXPECT_FALSE(this->down_now(kc::shift));
}

TYPED_TEST_P(InputContract, ARefusedCombinationDoesNotGoOut) {
  using namespace input_contract;
  struct Case {
    const char* name;
    std::vector<uint16_t> elsewhere;  // held by someone else first
    std::vector<uint16_t> pressed;    // pressed by this facility, in order
    size_t sent;
  };
  const Case cases[] = {
      {"Ctrl+Alt+Delete", {}, {kc::ctrl, kc::alt, kc::del}, 2},
      {"right Ctrl, left Alt, Delete", {}, {kc::right_ctrl, kc::left_alt, kc::del}, 2},
      {"Ctrl+Alt+End", {}, {kc::ctrl, kc::alt, kc::end}, 2},
      {"Ctrl+Alt+Backspace", {}, {kc::ctrl, kc::alt, kc::backspace}, 2},
      {"Ctrl+Alt+F1", {}, {kc::ctrl, kc::alt, kc::f1}, 2},
      {"Ctrl+Alt+F12", {}, {kc::alt, kc::ctrl, kc::f12}, 2},
      {"Ctrl+Alt+L", {}, {kc::ctrl, kc::alt, kc::l}, 2},
      {"Ctrl+Alt+Shift+Delete", {}, {kc::ctrl, kc::alt, kc::shift, kc::del}, 3},
      {"Windows+L", {}, {kc::left_win, kc::l}, 1},
      {"right Windows+L", {}, {kc::right_win, kc::l}, 1},
      {"Ctrl and Alt held elsewhere, then Delete", {kc::ctrl, kc::alt}, {kc::del}, 0},
      {"Ctrl held elsewhere, Alt here, then End", {kc::ctrl}, {kc::alt, kc::end}, 1},
      {"Windows held elsewhere, then L", {kc::left_win}, {kc::l}, 0},
      // Allowed: not all of a refused combination.
      {"Ctrl+Shift+Delete", {}, {kc::ctrl, kc::shift, kc::del}, 3},
      {"Alt+F4", {}, {kc::alt, 115}, 2},
      {"Ctrl+Alt+T", {}, {kc::ctrl, kc::alt, 'T'}, 3},
      {"Delete, then Ctrl and Alt", {}, {kc::del, kc::ctrl, kc::alt}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t code : c.elsewhere) this->impl.hold_elsewhere(code, true);
    std::vector<platform::InputEvent> events;
    for (uint16_t code : c.pressed) events.push_back(down(code));
    EXPECT_EQ(this->send(events), c.sent);
    if (c.sent < c.pressed.size()) {
      EXPECT_FALSE(this->down_now(c.pressed[c.sent]));
    }
    this->input().release_all();
    for (uint16_t code : c.elsewhere) this->impl.hold_elsewhere(code, false);
  }
}

TYPED_TEST_P(InputContract, WhileInputDoesNotReachTheUserOnlyReleasesGoOut) {
  using namespace input_contract;
  namespace button = platform::button;
  ASSERT_EQ(this->send({move(50, 60), press(button::left), down(kc::shift), down('A')}), 4u);
  this->impl.set_reaches_user(false);
  EXPECT_EQ(this->send({move(500, 400)}), 0u);
  EXPECT_EQ(this->impl.pointer(), (platform::PhysicalPosition{50, 60}));
  EXPECT_EQ(this->send({down('B')}), 0u);
  EXPECT_FALSE(this->down_now('B'));
  EXPECT_EQ(this->send({WheelInput{0, 120}}), 0u);
  EXPECT_EQ(this->send({press(button::right)}), 0u);
  EXPECT_EQ(this->impl.buttons(), button::left);
  (void)this->impl.typed();
  auto typed = this->input().type(U"xyz");
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, 0u);
  EXPECT_EQ(this->impl.typed(), U"");

  // Releases go out, a release after a refused press included.
  EXPECT_EQ(this->send({up('A'), up('B')}), 2u);
  EXPECT_FALSE(this->down_now('A'));
  // A pointer event that cannot go out, since it moves, still lets go of what it releases.
  EXPECT_EQ(this->send({PointerInput{platform::PhysicalPosition{9, 9}, 0, button::left}}), 0u);
  EXPECT_EQ(this->impl.buttons(), 0);
  EXPECT_EQ(this->impl.pointer(), (platform::PhysicalPosition{50, 60}));
  EXPECT_TRUE(this->down_now(kc::shift));
  this->input().release_all();
  EXPECT_FALSE(this->down_now(kc::shift));

  this->impl.set_reaches_user(true);
  EXPECT_EQ(this->send({move(500, 400), down('B'), up('B')}), 3u);
  EXPECT_EQ(this->impl.pointer(), (platform::PhysicalPosition{500, 400}));
}

TYPED_TEST_P(InputContract, TextArrivesAsItsCharactersWithoutControlsOrShortcuts) {
  using namespace input_contract;
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<uint16_t> held_here;       // held by this facility while typing
    std::vector<uint16_t> held_elsewhere;  // held by someone else
    std::u32string arrives;
  };
  const Case cases[] = {
      {"letters and accents", U"ab\u00e9\u20ac", {}, {}, U"ab\u00e9\u20ac"},
      {"with Shift held here, as typed", U"aB", {kc::shift}, {}, U"aB"},
      {"DEL, backspace and other controls left out", U"x\u007fy\bz\u0001", {}, {}, U"xyz"},
      {"a DEL alone", U"\u007f", {}, {}, U""},
      {"Ctrl held here", U"abc", {kc::ctrl}, {}, U""},
      {"Alt held elsewhere", U"abc", {}, {kc::alt}, U""},
      {"Windows held elsewhere", U"l", {}, {kc::left_win}, U""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t code : c.held_elsewhere) this->impl.hold_elsewhere(code, true);
    std::vector<platform::InputEvent> hold;
    for (uint16_t code : c.held_here) hold.push_back(down(code));
    ASSERT_EQ(this->send(hold), hold.size());
    (void)this->impl.typed();
    auto done = this->input().type(c.text);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, c.text.size());  // short texts go at once
    EXPECT_EQ(this->impl.typed(), c.arrives);
    this->input().release_all();
    for (uint16_t code : c.held_elsewhere) this->impl.hold_elsewhere(code, false);
  }
}

TYPED_TEST_P(InputContract, ReleaseAllLetsGoOfEverythingHeldWhateverTheState) {
  using namespace input_contract;
  namespace button = platform::button;
  for (bool reaches : {true, false}) {
    SCOPED_TRACE(reaches ? "input reaches the user" : "it does not");
    ASSERT_EQ(this->send({press(button::left | button::middle), down(kc::ctrl), down(kc::right_alt),
                          down('Z'), down(kc::f12 + 1)}),
              5u);
    this->impl.set_reaches_user(reaches);
    this->input().release_all();
    EXPECT_EQ(this->impl.buttons(), 0);
    for (uint16_t code : {kc::ctrl, kc::alt, uint16_t('Z'), uint16_t(kc::f12 + 1)})
      EXPECT_FALSE(this->down_now(code)) << code;
    this->impl.set_reaches_user(true);
  }
  // Someone else's keys are theirs.
  this->impl.hold_elsewhere(kc::shift, true);
  this->input().release_all();
  EXPECT_TRUE(this->down_now(kc::shift));
  this->impl.hold_elsewhere(kc::shift, false);
}

TYPED_TEST_P(InputContract, TheIdleTimeIsToldOnlyDuringAWatch) {
  EXPECT_FALSE(this->input().idle_for());
  this->input().watch_local_input(true);
  EXPECT_TRUE(this->input().idle_for());
  this->input().watch_local_input(false);
  EXPECT_FALSE(this->input().idle_for());
}

TYPED_TEST_P(InputContract, TheIdleTimeGrowsUntilLocalUseAndInjectedInputIsNotLocal) {
  using namespace input_contract;
  this->input().watch_local_input(true);
  // Times are told to the millisecond, on clocks that may stand a millisecond or so apart.
  constexpr auto slack = 20ms;
  this->impl.local_use();
  this->impl.pass(300ms);
  const auto first = this->idle();
  EXPECT_GE(first, 300ms - slack);
  EXPECT_LT(first, 2000ms);

  // This facility's input, a key held past the repeat delay and its release, and another
  // program's input are not the user's.
  ASSERT_EQ(this->send({move(10, 10), down('A'), up('A'), move(20, 30)}), 4u);
  ASSERT_EQ(this->input().type(U"q").value_or(0), 1u);
  ASSERT_EQ(this->send({down('S')}), 1u);
  this->impl.pass(this->impl.repeat_delay() + 200ms);
  ASSERT_EQ(this->send({up('S')}), 1u);
  this->impl.other_program_injects();
  this->impl.pass(100ms);
  const auto second = this->idle();
  EXPECT_GE(second, first + this->impl.repeat_delay() + 300ms - slack);

  this->impl.local_use();
  const auto after_use = this->idle();
  EXPECT_LT(after_use, 200ms);
  this->input().watch_local_input(false);
}

REGISTER_TYPED_TEST_SUITE_P(InputContract, ThePointerMovesToThePixel, ButtonsAndKeysStayDownUntilReleased,
                            ARefusedCombinationDoesNotGoOut, WhileInputDoesNotReachTheUserOnlyReleasesGoOut,
                            TextArrivesAsItsCharactersWithoutControlsOrShortcuts,
                            ReleaseAllLetsGoOfEverythingHeldWhateverTheState,
                            TheIdleTimeIsToldOnlyDuringAWatch,
                            TheIdleTimeGrowsUntilLocalUseAndInjectedInputIsNotLocal);

}  // namespace korvane::contract

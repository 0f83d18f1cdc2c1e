// Remote input: the checks of each viewer message, the shortcut rules, how messages become input
// events on the in-memory input system, the release of held input and the test for local use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "live/live_messages.h"
#include "live/remote_input.h"
#include "platform/fake/fake_input.h"

namespace korvane::live {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::KeyInput;
using platform::PhysicalPosition;
using platform::PointerInput;
using platform::WheelInput;
using platform::fake::FakeInput;

InputEvent down(uint16_t code) {
  return KeyInput{code, true};
}
InputEvent up(uint16_t code) {
  return KeyInput{code, false};
}
InputEvent pointer(std::optional<PhysicalPosition> at, uint8_t press = 0, uint8_t release = 0) {
  return PointerInput{at, press, release};
}

std::string emoji(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600
  return s;
}

// A session after its first capture of one 1920 x 1080 monitor, on the normal desktop, with a
// local user who has been idle for a long time.
class RemoteInput : public ::testing::Test {
 protected:
  RemoteInput() {
    input.watch_local_input(true);
    input.advance(1h);
    state.monitors = std::vector<ScreenMonitor>{{0, 0, 1920, 1080, true}};
    state.chosen = 1;
    state.chosen_rect = {0, 0, 1920, 1080};
  }

  // What the session reads at the start of a turn and before each input message.
  InputSituation situation() {
    auto idle = input.idle_for();
    return {desktop, idle ? std::optional(*idle) : std::nullopt};
  }
  void inject(const FromViewer& message) { inject_input(state, input, situation(), message); }
  std::vector<InputEvent> sent() const { return input.accepted_events(); }
  // The events of each call to the system, accepted or not.
  std::vector<std::vector<InputEvent>> calls() const {
    std::vector<std::vector<InputEvent>> out;
    for (const auto& b : input.batches()) out.push_back(b.events);
    return out;
  }
  // Makes the pending key-ups of a shortcut: ctrl+shift+C with only `s` of its 6 events accepted
  // and the flush right after it accepting `flushed`.
  void partial_shortcut(size_t s, size_t flushed) {
    input.accept_at_most(s);
    input.accept_at_most(flushed);
    inject(Shortcut{1, 67, true, false, true, false});
  }
  // The screen locks: the session reads it, and the input system refuses presses.
  void lock_screen(bool locked) {
    desktop = locked ? DesktopWord::secure_screen : DesktopWord::ok;
    input.set_secure_desktop(locked);
  }

  FakeInput input;
  HostState state;
  DesktopWord desktop = DesktopWord::ok;
};

// --- the shortcut rules

TEST(ShortcutRules, EveryRowOfTheTable) {
  struct Case {
    uint16_t code;
    bool ctrl, alt, shift, win;
    bool allowed;
  } cases[] = {
      {0, false, false, false, false, false},
      {255, false, false, false, false, false},
      {256, false, false, false, false, false},
      {65535, false, false, false, false, false},
      {1, false, false, false, false, true},
      {15, true, false, false, false, true},
      {16, false, false, false, false, false},
      {17, false, false, false, false, false},
      {18, false, false, false, false, false},
      {19, false, false, false, false, true},
      {90, false, false, true, false, true},
      {76, false, false, false, false, true},
      {76, true, false, true, false, true},
      {76, false, false, false, true, false},
      {75, false, false, false, true, true},
      {91, false, false, false, false, true},
      {91, true, false, false, false, false},
      {91, false, true, false, false, false},
      {91, false, false, true, false, false},
      {91, false, false, false, true, false},
      {92, false, false, false, false, false},
      {93, false, false, false, false, true},
      {159, true, true, true, true, true},
      {160, false, false, false, false, false},
      {162, false, false, false, false, false},
      {165, false, false, false, false, false},
      {166, false, false, false, false, true},
      {254, false, false, false, false, true},
      // Ctrl and Alt together refuse End and Delete, whatever else is set.
      {46, true, true, false, false, false},
      {46, true, true, true, false, false},
      {35, true, true, false, false, false},
      {35, true, true, false, true, false},
      {46, true, false, true, false, true},
      {46, false, true, false, false, true},
      {35, true, false, false, false, true},
      {45, true, true, false, false, true},
      {47, true, true, false, false, true},
      // The X counterparts: Ctrl+Alt+Backspace ends the X server, Ctrl+Alt+F1 to F12 switch to
      // another terminal, Ctrl+Alt+L locks the screen on several desktops.
      {8, true, true, false, false, false},
      {8, true, true, true, true, false},
      {8, true, false, false, false, true},
      {8, false, true, false, false, true},
      {112, true, true, false, false, false},
      {118, true, true, true, false, false},
      {123, true, true, false, false, false},
      {111, true, true, false, false, true},
      {124, true, true, false, false, true},  // F13 switches nothing
      {112, false, true, false, false, true},
      {112, true, false, true, false, true},
      {76, true, true, false, false, false},
      {76, true, true, true, false, false},
      {76, true, false, false, false, true},
      {76, false, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " ctrl " << c.ctrl << " alt " << c.alt
                                    << " shift " << c.shift << " win " << c.win);
    EXPECT_EQ(shortcut_allowed(Shortcut{1, c.code, c.ctrl, c.alt, c.shift, c.win}), c.allowed);
  }
}

TEST(ShortcutRules, NoCodeAndModifiersEverSendTheForbiddenCombinations) {
  const uint16_t modifier_keys[] = {16, 17, 18, 92, 160, 161, 162, 163, 164, 165};
  for (uint32_t code = 0; code <= 65535; ++code) {
    for (int m = 0; m < 16; ++m) {
      const Shortcut s{1,           static_cast<uint16_t>(code), (m & 1) != 0, (m & 2) != 0, (m & 4) != 0,
                       (m & 8) != 0};
      if (!shortcut_allowed(s)) continue;
      SCOPED_TRACE(testing::Message() << "code " << code << " modifiers " << m);
      EXPECT_FALSE(s.ctrl && s.alt && (code == 8 || code == 35 || code == 46 || code == 76));
      EXPECT_FALSE(s.ctrl && s.alt && code >= 112 && code <= 123);
      EXPECT_FALSE(s.win && code == 76);
      EXPECT_TRUE(code >= 1 && code <= 254);
      EXPECT_EQ(std::find(std::begin(modifier_keys), std::end(modifier_keys), code), std::end(modifier_keys));
      if (code == 91) {
        EXPECT_EQ(m, 0);
      }
    }
  }
}

// --- check_input

TEST(CheckInput, Table) {
  using R = std::optional<InputRejection>;
  constexpr R pass = std::nullopt;
  constexpr R not_holder = InputRejection::not_holder;
  constexpr R stale = InputRejection::stale_picture;
  constexpr R range = InputRejection::out_of_range;
  struct Case {
    const char* what;
    FromViewer message;
    uint64_t last_seq;
    bool holder;
    R expected;
  } cases[] = {
      {"ack without holder", Ack{3}, 0, false, pass},
      {"screen without holder", SelectScreen{2}, 0, false, pass},
      {"no holder", Key{20, 65, true}, 20, false, not_holder},
      {"no holder beats stale", Key{99, 65, true}, 20, false, not_holder},
      {"before any picture", Key{0, 65, true}, 0, true, stale},
      {"before any picture, seq 1", Key{1, 65, true}, 0, true, stale},
      {"16 pictures back", Key{4, 65, true}, 20, true, stale},
      {"15 pictures back", Key{5, 65, true}, 20, true, pass},
      {"the last picture", Key{20, 65, true}, 20, true, pass},
      {"a picture not sent yet", Key{21, 65, true}, 20, true, stale},
      {"the largest seq", Key{UINT64_MAX, 65, true}, 20, true, stale},
      {"stale beats range", Key{21, 92, true}, 20, true, stale},
      {"pointer at the last column and row", Pointer{20, 1279, 719, 0}, 20, true, pass},
      {"pointer at the width", Pointer{20, 1280, 0, 0}, 20, true, range},
      {"pointer at the height", Pointer{20, 0, 720, 0}, 20, true, range},
      {"pointer left of the picture", Pointer{20, -1, 0, 0}, 20, true, range},
      {"pointer above the picture", Pointer{20, 0, -1, 0}, 20, true, range},
      {"pointer far out", Pointer{20, INT32_MIN, INT32_MAX, 0}, 20, true, range},
      {"buttons 7", Pointer{20, 0, 0, 7}, 20, true, pass},
      {"buttons 8", Pointer{20, 0, 0, 8}, 20, true, range},
      {"buttons 255", Pointer{20, 0, 0, 255}, 20, true, range},
      {"wheel dx -4800", Wheel{20, 1, 1, -4800, 0}, 20, true, pass},
      {"wheel dy 4800", Wheel{20, 1, 1, 0, 4800}, 20, true, pass},
      {"wheel dx 4800 dy -4800", Wheel{20, 1, 1, 4800, -4800}, 20, true, pass},
      {"wheel dx -4801", Wheel{20, 1, 1, -4801, 0}, 20, true, range},
      {"wheel dx 4801", Wheel{20, 1, 1, 4801, 0}, 20, true, range},
      {"wheel dy 4801", Wheel{20, 1, 1, 0, 4801}, 20, true, range},
      {"wheel dy -4801", Wheel{20, 1, 1, 0, -4801}, 20, true, range},
      {"wheel dy smallest int", Wheel{20, 1, 1, 0, INT32_MIN}, 20, true, range},
      {"wheel outside the picture", Wheel{20, 1280, 1, 0, 120}, 20, true, range},
      {"key 1", Key{20, 1, true}, 20, true, pass},
      {"key 254", Key{20, 254, false}, 20, true, pass},
      {"key 0", Key{20, 0, true}, 20, true, range},
      {"key 255", Key{20, 255, true}, 20, true, range},
      {"key 65535", Key{20, 65535, true}, 20, true, range},
      {"key 91", Key{20, 91, true}, 20, true, range},
      {"key 92", Key{20, 92, false}, 20, true, range},
      {"shortcut 91 alone", Shortcut{20, 91}, 20, true, pass},
      {"shortcut 91 with shift", Shortcut{20, 91, false, false, true, false}, 20, true, range},
      {"shortcut ctrl alt delete", Shortcut{20, 46, true, true, false, false}, 20, true, range},
      {"text of one character", Text{20, "a"}, 20, true, pass},
      {"text of 512 letters", Text{20, std::string(512, 'x')}, 20, true, pass},
      {"text of 513 letters", Text{20, std::string(513, 'x')}, 20, true, range},
      {"text of 512 emoji", Text{20, emoji(512)}, 20, true, pass},
      {"text of 513 emoji", Text{20, emoji(513)}, 20, true, range},
      {"empty text", Text{20, ""}, 20, true, range},
      {"ill-formed text", Text{20, "a\xFF"}, 20, true, range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_input(c.message, c.last_seq, c.holder, 1280, 720), c.expected);
  }
}

TEST(CheckInput, PositionsBeforeTheFirstHelloAreOutOfRange) {
  EXPECT_EQ(check_input(Pointer{1, 0, 0, 0}, 1, true, 0, 0), InputRejection::out_of_range);
  EXPECT_EQ(check_input(Wheel{1, 0, 0, 0, 120}, 1, true, 0, 0), InputRejection::out_of_range);
  EXPECT_EQ(check_input(Pointer{1, 0, 0, 0}, 1, true, 1, 1), std::nullopt);
}

TEST(CheckInput, KeyCodesZeroAndAbove254ReadButAreRefused) {
  for (const char* text :
       {R"({"t":"key","seq":1,"code":0,"down":true})", R"({"t":"key","seq":1,"code":255,"down":true})"}) {
    SCOPED_TRACE(text);
    const auto message = parse_from_viewer(nlohmann::json::parse(text));
    ASSERT_TRUE(message);
    EXPECT_EQ(check_input(*message, 1, true, 10, 10), InputRejection::out_of_range);
  }
}

// --- who may inject

TEST(InputVerdict, Table) {
  const InputConditions good{true, true, DesktopWord::ok, false, 7, 7, std::nullopt};
  struct Case {
    const char* what;
    void (*change)(InputConditions&);
    InputVerdict expected;
  } cases[] = {
      {"all conditions hold", [](InputConditions&) {}, InputVerdict::inject},
      {"remote commands off", [](InputConditions& c) { c.remote_allowed = false; },
       InputVerdict::release_and_drop},
      {"screen word not ok", [](InputConditions& c) { c.screen_word_ok = false; },
       InputVerdict::release_and_drop},
      {"secure desktop", [](InputConditions& c) { c.desktop = DesktopWord::secure_screen; },
       InputVerdict::release_and_drop},
      {"local user active", [](InputConditions& c) { c.local_input_recent = true; },
       InputVerdict::release_and_drop},
      {"below the ignore point", [](InputConditions& c) { c.seq = 6; }, InputVerdict::drop},
      {"above the ignore point", [](InputConditions& c) { c.seq = 8; }, InputVerdict::inject},
      {"rejected", [](InputConditions& c) { c.rejection = InputRejection::stale_picture; },
       InputVerdict::drop},
      {"conditions fail before the ignore point is looked at",
       [](InputConditions& c) {
         c.seq = 0;
         c.local_input_recent = true;
       },
       InputVerdict::release_and_drop},
      {"conditions fail before the rejection is looked at",
       [](InputConditions& c) {
         c.rejection = InputRejection::not_holder;
         c.remote_allowed = false;
       },
       InputVerdict::release_and_drop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conditions = good;
    c.change(conditions);
    EXPECT_EQ(input_verdict(conditions), c.expected);
  }
}

// --- positions

TEST(PointerPosition, Table) {
  const ScreenRect second{1920, 0, 1920, 1080};
  struct Case {
    const char* what;
    ScreenRect rect;
    int32_t x, y;
    PhysicalPosition expected;
  } cases[] = {
      {"second monitor's corner", second, 0, 0, {1920, 0}},
      {"second monitor's far corner", second, 1919, 1079, {3839, 1079}},
      {"clamped at the left and top edge", second, -50, -1, {1920, 0}},
      {"clamped at the right and bottom edge", second, 1920, 5000, {3839, 1079}},
      {"clamped from the extremes", second, INT32_MIN, INT32_MAX, {1920, 1079}},
      {"a monitor left of the origin", {-1920, -200, 1920, 1080}, 10, 20, {-1910, -180}},
      {"an empty monitor", {10, 10, 0, 0}, 5, 5, {10, 10}},
      {"a monitor at the far end of the range", {INT32_MAX - 10, 0, 100, 100}, 99, 0, {INT32_MAX, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pointer_position(c.rect, c.x, c.y), c.expected);
  }
}

TEST_F(RemoteInput, PointerLandsOnThePixelOfTheChosenMonitor) {
  state.chosen_rect = {1920, 0, 1920, 1080};
  inject(Pointer{1, 0, 0, 0});
  inject(Pointer{1, 100, 1079, 0});
  EXPECT_EQ(sent(), (std::vector<InputEvent>{pointer(PhysicalPosition{1920, 0}),
                                             pointer(PhysicalPosition{2020, 1079})}));
  EXPECT_EQ(input.pointer(), (PhysicalPosition{2020, 1079}));
}

// --- pointer and wheel

TEST_F(RemoteInput, PointerSendsButtonChangesWithTheMoveInOneEvent) {
  struct Step {
    uint8_t buttons;
    uint8_t press, release;
  } steps[] = {
      {0, 0, 0}, {1, 1, 0}, {3, 2, 0}, {2, 0, 1}, {4, 4, 2}, {4, 0, 0}, {7, 3, 0}, {0, 0, 7},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "buttons " << int{s.buttons});
    const auto before = input.batches().size();
    inject(Pointer{1, 1919, 0, s.buttons});
    ASSERT_EQ(input.batches().size(), before + 1);
    EXPECT_EQ(input.batches().back().events,
              (std::vector<InputEvent>{pointer(PhysicalPosition{1919, 0}, s.press, s.release)}));
    EXPECT_EQ(state.held_buttons, s.buttons);
    EXPECT_EQ(input.injected_buttons_down(), s.buttons);
  }
}

TEST_F(RemoteInput, WheelMovesThenTurnsVerticalThenHorizontalInSeparateSends) {
  const auto at = pointer(PhysicalPosition{3, 4});
  struct Case {
    int32_t dx, dy;
    std::vector<std::vector<InputEvent>> calls;
  } cases[] = {
      {120, -240, {{at}, {WheelInput{0, -240}}, {WheelInput{120, 0}}}},
      {0, 360, {{at}, {WheelInput{0, 360}}}},
      {-120, 0, {{at}, {WheelInput{-120, 0}}}},
      {0, 0, {{at}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
    FakeInput fresh;
    inject_input(state, fresh, situation(), Wheel{1, 3, 4, c.dx, c.dy});
    std::vector<std::vector<InputEvent>> got;
    for (const auto& b : fresh.batches()) got.push_back(b.events);
    EXPECT_EQ(got, c.calls);
  }
}

// --- keys

TEST_F(RemoteInput, KeysAreHeldInPressOrderOnceAndReleasedByCode) {
  inject(Key{1, 65, true});
  inject(Key{1, 37, true});
  inject(Key{1, 65, true});  // auto-repeat: pressed again, held once
  EXPECT_EQ(state.held_keys, (std::vector<uint16_t>{65, 37}));
  inject(Key{1, 65, false});
  inject(Key{1, 66, false});  // never pressed: its key-up still goes out
  EXPECT_EQ(state.held_keys, (std::vector<uint16_t>{37}));
  EXPECT_EQ(calls(),
            (std::vector<std::vector<InputEvent>>{{down(65)}, {down(37)}, {down(65)}, {up(65)}, {up(66)}}));
}

TEST_F(RemoteInput, RefusedCombinationsAreDroppedWhoeverHoldsTheModifiers) {
  struct Case {
    const char* what;
    std::vector<uint16_t> remote;  // pressed through earlier key messages
    std::vector<uint16_t> local;   // held by the user at this PC
    uint16_t code;
    bool dropped;
  } cases[] = {
      {"delete, ctrl and alt held remotely", {17, 18}, {}, 46, true},
      {"end, ctrl and alt held remotely", {18, 17}, {}, 35, true},
      {"delete, ctrl and alt held locally", {}, {17, 18}, 46, true},
      {"delete, ctrl remote and alt local", {17}, {18}, 46, true},
      {"delete, right ctrl and left alt locally", {}, {163, 164}, 46, true},
      {"backspace, ctrl and alt held remotely", {17, 18}, {}, 8, true},
      {"F1, ctrl and alt held remotely", {17, 18}, {}, 112, true},
      {"F12, ctrl and alt held locally", {}, {17, 18}, 123, true},
      {"L, ctrl and alt held remotely", {17, 18}, {}, 76, true},
      {"L, left Windows key held locally", {}, {91}, 76, true},
      {"L, right Windows key held locally", {}, {92}, 76, true},
      {"delete with ctrl alone", {17}, {}, 46, false},
      {"delete with alt alone", {}, {18}, 46, false},
      {"home with ctrl and alt", {17, 18}, {}, 36, false},
      {"F13 with ctrl and alt", {17, 18}, {}, 124, false},
      {"L without a Windows key", {17}, {}, 76, false},
      {"backspace with shift and alt", {16, 18}, {}, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput fresh;
    fresh.watch_local_input(true);
    HostState s = state;
    for (uint16_t k : c.local) fresh.set_local_key(k, true);
    fresh.advance(3001ms);  // the local key presses are no recent activity any more
    auto quiet = [&] { return InputSituation{DesktopWord::ok, *fresh.idle_for()}; };
    for (uint16_t k : c.remote) inject_input(s, fresh, quiet(), Key{1, k, true});
    const auto before = fresh.accepted_events().size();
    ASSERT_EQ(before, c.remote.size());
    inject_input(s, fresh, quiet(), Key{1, c.code, true});
    const auto events = fresh.accepted_events();
    if (c.dropped) {
      EXPECT_EQ(fresh.batches().size(), before);  // not even offered to the system
      EXPECT_EQ(std::find(s.held_keys.begin(), s.held_keys.end(), c.code), s.held_keys.end());
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(std::get<KeyInput>(events.back()).code, c.code);
    }
  }
}

TEST_F(RemoteInput, KeyIsDownWhenHeldRemotelyOrReportedDown) {
  state.held_keys = {17};
  input.set_local_key(18, true);
  EXPECT_TRUE(key_is_down(state, input, 17));
  EXPECT_TRUE(key_is_down(state, input, 18));
  EXPECT_FALSE(key_is_down(state, input, 16));
  input.fail_next("key_down");
  EXPECT_TRUE(key_is_down(state, input, 16));
}

// --- shortcuts

TEST_F(RemoteInput, ShortcutPressesInListOrderAndReleasesInReverseInOneSend) {
  struct Case {
    Shortcut shortcut;
    std::vector<InputEvent> events;
  } cases[] = {
      {{1, 67, true}, {down(17), down(67), up(67), up(17)}},
      {{1, 91}, {down(91), up(91)}},
      {{1, 37, true, false, true, false}, {down(17), down(16), down(37), up(37), up(16), up(17)}},
      {{1, 65, true, true, true, true},
       {down(17), down(18), down(16), down(91), down(65), up(65), up(91), up(16), up(18), up(17)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.shortcut.code);
    FakeInput fresh;
    HostState s = state;
    inject_input(s, fresh, situation(), c.shortcut);
    ASSERT_EQ(fresh.batches().size(), 1u);
    EXPECT_EQ(fresh.batches()[0].events, c.events);
    EXPECT_TRUE(s.held_keys.empty());
    EXPECT_TRUE(s.pending_releases.empty());
    EXPECT_TRUE(fresh.injected_keys_down().empty());
  }
}

TEST_F(RemoteInput, ShortcutIsDroppedWhileAnyKeyIsDown) {
  struct Case {
    const char* what;
    uint16_t remote;  // 0: none
    uint16_t local;   // 0: none
    Shortcut shortcut;
    bool dropped;
  } cases[] = {
      {"a key held by the viewer", 65, 0, {1, 67, true}, true},
      {"local shift", 0, 16, {1, 67, true}, true},
      {"local right Windows key", 0, 92, {1, 67}, true},
      {"local ctrl for a ctrl shortcut", 0, 17, {1, 67, true}, true},
      {"the shortcut's own key locally", 0, 67, {1, 67, true}, true},
      {"an unrelated local key", 0, 65, {1, 67, true}, false},
      {"nothing held", 0, 0, {1, 67, true}, false},
      {"refused by the rules", 0, 0, {1, 46, true, true, false, false}, true},
      {"refused by the rules, the X counterpart", 0, 0, {1, 8, true, true, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput fresh;
    fresh.watch_local_input(true);
    HostState s = state;
    if (c.local) fresh.set_local_key(c.local, true);
    fresh.advance(3001ms);
    const InputSituation quiet{DesktopWord::ok, *fresh.idle_for()};
    if (c.remote) inject_input(s, fresh, quiet, Key{1, c.remote, true});
    const auto before = fresh.batches().size();
    inject_input(s, fresh, quiet, c.shortcut);
    EXPECT_EQ(fresh.batches().size(), before + (c.dropped ? 0 : 1));
  }
}

TEST_F(RemoteInput, ShortcutIsDroppedWhenTheKeyStateCannotBeRead) {
  input.fail_next("key_down");
  inject(Shortcut{1, 67, true});
  EXPECT_TRUE(input.batches().empty());
}

TEST_F(RemoteInput, PartialShortcutLeavesTheUnreleasedKeysPendingLastPressedFirst) {
  // ctrl+shift+C: down 17, 16, 67, then up 67, 16, 17.
  struct Case {
    size_t s;
    std::vector<uint16_t> pending;
  } cases[] = {
      {0, {}}, {1, {17}}, {2, {16, 17}}, {3, {67, 16, 17}}, {4, {16, 17}}, {5, {17}}, {6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s << " of 6 sent");
    FakeInput fresh;
    fresh.accept_at_most(c.s);
    fresh.accept_at_most(0);  // the flush right after it gets nothing out
    HostState s = state;
    inject_input(s, fresh, situation(), Shortcut{1, 67, true, false, true, false});
    EXPECT_EQ(s.pending_releases, c.pending);
    const auto batches = fresh.batches();
    if (c.pending.empty()) {
      EXPECT_EQ(batches.size(), 1u);
      continue;
    }
    ASSERT_EQ(batches.size(), 2u);
    std::vector<InputEvent> flush;
    for (uint16_t k : c.pending) flush.push_back(up(k));
    EXPECT_EQ(batches[1].events, flush);
    // Exactly the keys still down in the system are pending.
    EXPECT_EQ(fresh.injected_keys_down(), (std::set<uint16_t>(c.pending.begin(), c.pending.end())));
  }
}

TEST_F(RemoteInput, PartialShortcutIsFlushedAtOnce) {
  partial_shortcut(3, 6);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_EQ(sent(), (std::vector<InputEvent>{down(17), down(16), down(67), up(67), up(16), up(17)}));
  EXPECT_TRUE(input.injected_keys_down().empty());
}

TEST_F(RemoteInput, FlushSendsWhatItCanAndKeepsTheRest) {
  partial_shortcut(3, 1);
  EXPECT_EQ(state.pending_releases, (std::vector<uint16_t>{16, 17}));
  input.accept_at_most(1);
  flush_inputs(state, input);
  EXPECT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  flush_inputs(state, input);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_TRUE(input.injected_keys_down().empty());
  const auto before = input.batches().size();
  flush_inputs(state, input);
  EXPECT_EQ(input.batches().size(), before);  // nothing pending, nothing sent
}

TEST_F(RemoteInput, PendingReleasesBlockInjectionUntilTheyAreOut) {
  partial_shortcut(2, 0);
  ASSERT_EQ(state.pending_releases, (std::vector<uint16_t>{16, 17}));
  input.accept_at_most(1);
  inject(Key{1, 65, true});
  EXPECT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  EXPECT_TRUE(state.held_keys.empty());
  inject(Key{1, 65, true});
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_EQ(state.held_keys, (std::vector<uint16_t>{65}));
  EXPECT_EQ(sent(), (std::vector<InputEvent>{down(17), down(16), up(16), up(17), down(65)}));
}

// --- a locked screen

TEST_F(RemoteInput, OnALockedScreenNothingIsPressedButReleasesGo) {
  inject(Pointer{1, 5, 5, 1});  // the left button held
  partial_shortcut(1, 0);       // Ctrl down, its key-up pending
  ASSERT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  ASSERT_EQ(input.injected_buttons_down(), 1);

  lock_screen(true);
  const auto before = input.batches().size();
  inject(Key{1, 66, true});
  inject(Pointer{1, 5, 5, 0});
  inject(Text{1, "a"});
  const InputEvent any = down(67);
  EXPECT_EQ(send_input(input, desktop, std::span(&any, 1)), 0u);
  EXPECT_EQ(input.batches().size(), before);  // no press is even offered
  EXPECT_TRUE(input.typed().empty());

  // What remote input holds is let go all the same: a release cannot act on a lock screen.
  release_held_input(state, input);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_EQ(state.held_buttons, 0);
  EXPECT_TRUE(input.injected_keys_down().empty());
  EXPECT_EQ(input.injected_buttons_down(), 0);
}

TEST_F(RemoteInput, PendingReleasesGoOutOnALockedScreen) {
  partial_shortcut(2, 0);
  ASSERT_EQ(state.pending_releases, (std::vector<uint16_t>{16, 17}));
  lock_screen(true);
  flush_inputs(state, input);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_EQ(input.batches().back().events, (std::vector<InputEvent>{up(16), up(17)}));
  EXPECT_TRUE(input.injected_keys_down().empty());
}

TEST_F(RemoteInput, InputTheSystemRefusesOrFailsIsNotCounted) {
  input.set_secure_desktop(true);  // the session still reads a normal screen, the system drops presses
  const InputEvent a = down(65);
  EXPECT_EQ(send_input(input, DesktopWord::ok, std::span(&a, 1)), 0u);
  input.fail_next("send");
  input.set_secure_desktop(false);
  EXPECT_EQ(send_input(input, DesktopWord::ok, std::span(&a, 1)), 0u);
  EXPECT_EQ(send_input(input, DesktopWord::ok, std::span(&a, 1)), 1u);
}

// --- text

TEST_F(RemoteInput, TextIsTypedAsItsCharacters) {
  inject(Text{1, "a\xC3\xA9\xF0\x9F\x98\x80"});  // a, e-acute, U+1F600
  EXPECT_EQ(input.typed(), U"a\u00E9\U0001F600");
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_TRUE(state.pending_text.empty());
  EXPECT_TRUE(input.batches().empty());  // no key events of its own
}

TEST_F(RemoteInput, TextThatCannotAllGoOutAtOnceWaitsForTheNextTurn) {
  const Text text{1, emoji(512)};
  ASSERT_EQ(check_input(text, 1, true, 1, 1), std::nullopt);
  input.type_at_most(200);
  input.type_at_most(0);
  inject(text);
  EXPECT_EQ(input.typed().size(), 200u);
  EXPECT_EQ(state.pending_text.size(), 312u);
  inject_waiting(state, input, situation());  // nothing goes out this time: still waiting
  EXPECT_EQ(state.pending_text.size(), 312u);
  inject_waiting(state, input, situation());
  EXPECT_TRUE(state.pending_text.empty());
  EXPECT_EQ(input.typed(), std::u32string(512, U'\U0001F600'));
}

TEST_F(RemoteInput, WaitingTextIsDroppedByARelease) {
  input.type_at_most(1);
  inject(Text{1, "abc"});
  ASSERT_EQ(state.pending_text, U"bc");
  release_held_input(state, input);
  EXPECT_TRUE(state.pending_text.empty());
  inject_waiting(state, input, situation());
  EXPECT_EQ(input.typed(), U"a");
}

TEST_F(RemoteInput, WaitingTextWaitsWhileTheScreenIsLockedOrTheUserIsActive) {
  input.type_at_most(1);
  inject(Text{1, "abc"});
  lock_screen(true);
  inject_waiting(state, input, situation());
  lock_screen(false);
  input.local_activity();
  inject_waiting(state, input, situation());
  EXPECT_EQ(input.typed(), U"a");
  input.advance(3001ms);
  inject_waiting(state, input, situation());
  EXPECT_EQ(input.typed(), U"abc");
}

TEST_F(RemoteInput, InputBehindATextWaitsForItAndGoesOnInOrder) {
  input.type_at_most(3);    // "hel" now, the rest at the next turn
  input.type_at_most(100);  // "lo"
  input.type_at_most(1);    // of "xyz", only "x" at that turn
  const FromViewer messages[] = {Text{1, "hello"}, Key{1, 13, true},    Key{1, 13, false},
                                 Text{1, "xyz"},   Pointer{1, 5, 5, 1}, Pointer{1, 5, 5, 0}};
  for (const auto& m : messages) ASSERT_EQ(take_input(state, input, situation(), m), TakeInput::taken);
  EXPECT_EQ(input.typed(), U"hel");
  EXPECT_TRUE(input.batches().empty()) << "Return overtook the text";
  EXPECT_EQ(state.waiting_input.size(), 5u);

  lock_screen(true);  // nothing goes on while the screen is locked
  inject_waiting(state, input, situation());
  lock_screen(false);
  EXPECT_EQ(input.typed(), U"hel");

  inject_waiting(state, input, situation());  // the rest of "hello", Return, then "x" of "xyz"
  EXPECT_EQ(input.typed(), U"hellox");
  auto batches = input.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].events, std::vector<InputEvent>{down(13)});
  EXPECT_EQ(batches[0].typed_before, 5u);
  EXPECT_EQ(batches[1].events, std::vector<InputEvent>{up(13)});

  inject_waiting(state, input, situation());  // "yz", then the click
  EXPECT_EQ(input.typed(), U"helloxyz");
  batches = input.batches();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[2].typed_before, 8u);
  EXPECT_EQ(batches[2].events, std::vector<InputEvent>{pointer(PhysicalPosition{5, 5}, 1)});
  EXPECT_FALSE(input_waiting(state));
  EXPECT_EQ(state.waiting_text, 0u);
  // Nothing waits: the next message goes at once.
  ASSERT_EQ(take_input(state, input, situation(), Key{1, 65, true}), TakeInput::taken);
  EXPECT_EQ(input.batches().size(), 5u);
}

TEST_F(RemoteInput, AReleaseDropsEverythingThatWaits) {
  input.type_at_most(1);
  take_input(state, input, situation(), Key{1, 16, true});
  take_input(state, input, situation(), Text{1, "abc"});
  take_input(state, input, situation(), Key{1, 65, true});
  take_input(state, input, situation(), Text{1, "def"});
  ASSERT_TRUE(input_waiting(state));
  release_held_input(state, input);
  EXPECT_FALSE(input_waiting(state));
  EXPECT_EQ(state.waiting_text, 0u);
  inject_waiting(state, input, situation());
  EXPECT_EQ(input.typed(), U"a");
  EXPECT_TRUE(input.injected_keys_down().empty());
  EXPECT_EQ(input.accepted_events(), (std::vector<InputEvent>{down(16), up(16)}));
}

TEST_F(RemoteInput, WhatMayWaitIsBounded) {
  const std::string longest(max_text_code_points, 'x');
  struct Case {
    const char* what;
    size_t texts;     // of 512 characters behind the one being typed
    size_t pointers;  // then this many pointer messages
    FromViewer last;
    TakeInput expected;
  } cases[] = {
      {"the sixteenth longest text", 14, 0, Text{1, longest}, TakeInput::taken},
      {"a seventeenth", 15, 0, Text{1, longest}, TakeInput::overflow},
      {"a character more than sixteen", 15, 0, Text{1, "y"}, TakeInput::overflow},
      {"no more text, but a key", 15, 0, Key{1, 65, true}, TakeInput::taken},
      {"the 256th waiting message", 0, 255, Pointer{1, 1, 1, 0}, TakeInput::taken},
      {"the 257th", 0, 256, Pointer{1, 1, 1, 0}, TakeInput::overflow},
      {"a key-up beyond the bound", 0, 256, Key{1, 65, false}, TakeInput::overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput fresh;
    fresh.watch_local_input(true);
    fresh.advance(1h);
    fresh.type_at_most(0, 1000);  // nothing gets typed
    HostState st = state;
    const InputSituation quiet{DesktopWord::ok, 1h};
    ASSERT_EQ(take_input(st, fresh, quiet, Text{1, longest}), TakeInput::taken);  // being typed
    for (size_t i = 0; i < c.texts; ++i)
      ASSERT_EQ(take_input(st, fresh, quiet, Text{1, longest}), TakeInput::taken);
    for (size_t i = 0; i < c.pointers; ++i)
      ASSERT_EQ(take_input(st, fresh, quiet, Pointer{1, 1, 1, 0}), TakeInput::taken);
    const size_t waiting = st.waiting_input.size();
    EXPECT_EQ(take_input(st, fresh, quiet, c.last), c.expected);
    EXPECT_EQ(st.waiting_input.size(), waiting + (c.expected == TakeInput::taken ? 1 : 0));
    EXPECT_LE(st.pending_text.size() + st.waiting_text, max_waiting_text);
  }
}

// --- release

TEST_F(RemoteInput, ReleaseSendsButtonUpsInOneEventWithoutPositionThenEachKeyUp) {
  inject(Pointer{1, 100, 100, 5});
  inject(Key{1, 17, true});
  inject(Key{1, 65, true});
  inject(Key{1, 46, true});
  const auto before = input.batches().size();
  release_held_input(state, input);
  const auto all = calls();
  const std::vector<std::vector<InputEvent>> release(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                     all.end());
  EXPECT_EQ(release, (std::vector<std::vector<InputEvent>>{
                         {pointer(std::nullopt, 0, 5)}, {up(17)}, {up(65)}, {up(46)}}));
  EXPECT_EQ(state.held_buttons, 0);
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_EQ(input.injected_buttons_down(), 0);
  EXPECT_TRUE(input.injected_keys_down().empty());
}

TEST_F(RemoteInput, ReleaseFlushesPendingFirstAndDoesNotRetryFailedKeyUps) {
  partial_shortcut(1, 0);
  ASSERT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  state.held_keys = {65, 66};
  input.accept_at_most(1);  // the flush
  input.accept_at_most(0);  // the key-up of 65 fails
  const auto before = input.batches().size();
  release_held_input(state, input);
  auto all = calls();
  EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::vector<InputEvent>>{{up(17)}, {up(65)}, {up(66)}}));
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_TRUE(state.pending_releases.empty());
  const auto after = input.batches().size();
  release_held_input(state, input);
  EXPECT_EQ(input.batches().size(), after);
}

TEST_F(RemoteInput, ReleaseWithNothingHeldSendsNothing) {
  release_held_input(state, input);
  EXPECT_TRUE(input.batches().empty());
}

// --- local use

TEST(LocalInputRecent, Table) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> idle;  // none: it cannot be told
    bool recent;
  } cases[] = {
      {"3001 ms ago", 3001ms, false},         {"an hour ago", 1h, false},
      {"exactly 3000 ms ago", 3000ms, true},  {"now", 0ms, true},
      {"cannot be told", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(local_input_recent(c.idle), c.recent);
  }
}

TEST_F(RemoteInput, LocalUseStopsInjectionUntil3000QuietMilliseconds) {
  inject(Key{1, 65, true});
  inject(Key{1, 65, false});  // our own input is no local use
  ASSERT_EQ(sent().size(), 2u);

  input.local_activity();
  input.advance(3000ms);
  inject(Key{1, 66, true});
  EXPECT_EQ(sent().size(), 2u);
  input.advance(1ms);
  inject(Key{1, 66, true});
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(RemoteInput, NothingIsInjectedWhenLocalUseCannotBeTold) {
  input.set_idle_unknown(true);
  inject(Key{1, 65, true});
  inject(Text{1, "a"});
  EXPECT_TRUE(input.batches().empty());
  EXPECT_TRUE(input.typed().empty());
}

TEST_F(RemoteInput, NothingIsInjectedBeforeTheFirstCapture) {
  state.monitors.reset();
  inject(Key{1, 65, true});
  inject(Pointer{1, 1, 1, 1});
  EXPECT_TRUE(input.batches().empty());
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_EQ(state.held_buttons, 0);
}

}  // namespace
}  // namespace korvane::live

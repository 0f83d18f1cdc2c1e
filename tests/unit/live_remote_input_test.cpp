// Remote input: the checks of each viewer message, the shortcut rules, how messages become input
// events on the in-memory input system, the release of held input and the test for local use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "live/live_messages.h"
#include "live/remote_input.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_screen.h"

namespace korvane::live {
namespace {

using platform::InputEvent;
using platform::KeyInput;
using platform::MouseInput;
using platform::Rect;
using platform::fake::FakeInput;
using platform::fake::FakeScreen;
namespace key_flags = platform::key_flags;
namespace mouse_flags = platform::mouse_flags;

constexpr uint32_t ext = key_flags::extended;
constexpr uint32_t up = key_flags::key_up;
constexpr uint32_t placed = mouse_flags::virtual_desktop | mouse_flags::absolute;

InputEvent key(uint16_t code, uint32_t flags = 0) {
  return KeyInput{code, 0, flags};
}
InputEvent unit(uint16_t u, uint32_t flags) {
  return KeyInput{0, u, key_flags::unicode | flags};
}
InputEvent mouse(int32_t ax, int32_t ay, uint32_t flags, int32_t wheel = 0) {
  return MouseInput{ax, ay, wheel, flags};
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
    input.set_virtual_desktop(Rect{0, 0, 1920, 1080});
    state.monitors = std::vector<ScreenMonitor>{{0, 0, 1920, 1080, true}};
    state.chosen = 1;
    state.chosen_rect = {0, 0, 1920, 1080};
  }

  void inject(const FromViewer& message) { inject_input(state, input, screen, message); }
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

  FakeInput input;
  FakeScreen screen;
  HostState state;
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
      {76, true, true, true, false, true},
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
      EXPECT_FALSE(s.ctrl && s.alt && (code == 35 || code == 46));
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

// --- the absolute mapping

TEST(AbsolutePosition, Table) {
  const Rect two_side_by_side{0, 0, 3840, 1080};
  const ScreenRect second{1920, 0, 1920, 1080};
  struct Case {
    const char* what;
    ScreenRect rect;
    int32_t x, y;
    Rect desktop;
    AbsolutePosition expected;
  } cases[] = {
      {"second monitor's corner", second, 0, 0, two_side_by_side, {32776, 0}},
      {"second monitor's far corner", second, 1919, 1079, two_side_by_side, {65535, 65535}},
      {"first monitor's middle", {0, 0, 1920, 1080}, 960, 540, two_side_by_side, {16388, 32797}},
      {"clamped at the left and top edge", second, -50, -1, two_side_by_side, {32776, 0}},
      {"clamped at the right and bottom edge", second, 1920, 5000, two_side_by_side, {65535, 65535}},
      {"clamped from the extremes", second, INT32_MIN, INT32_MAX, two_side_by_side, {32776, 65535}},
      {"a monitor left of the origin", {-1920, 0, 1920, 1080}, 0, 0, {-1920, 0, 3840, 1080}, {0, 0}},
      {"right of a negative origin", {0, 0, 1920, 1080}, 0, 0, {-1920, 0, 3840, 1080}, {32776, 0}},
      {"a 1x1 virtual desktop", {0, 0, 1, 1}, 0, 0, {0, 0, 1, 1}, {0, 0}},
      {"a 1x1 desktop, clamped", {0, 0, 1, 1}, 7, 7, {0, 0, 1, 1}, {0, 0}},
      {"an empty monitor", {10, 10, 0, 0}, 5, 5, {0, 0, 21, 21}, {32767, 32767}},
      {"a monitor beyond the desktop", {3840, 0, 100, 100}, 0, 0, two_side_by_side, {65535, 0}},
      {"a monitor before the desktop", {-100, -100, 100, 100}, 0, 0, two_side_by_side, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(absolute_position(c.rect, c.x, c.y, c.desktop), c.expected);
  }
}

TEST_F(RemoteInput, PointerUsesTheVirtualDesktopAtTheMomentOfSending) {
  state.chosen_rect = {1920, 0, 1920, 1080};
  input.set_virtual_desktop(Rect{0, 0, 3840, 1080});
  inject(Pointer{1, 0, 0, 0});
  // A monitor added on the left since the capture.
  input.set_virtual_desktop(Rect{-1920, 0, 5760, 1080});
  inject(Pointer{1, 0, 0, 0});
  EXPECT_EQ(sent(), (std::vector<InputEvent>{mouse(32776, 0, mouse_flags::move | placed),
                                             mouse(43697, 0, mouse_flags::move | placed)}));
}

TEST_F(RemoteInput, PointerIsNotSentWhenTheVirtualDesktopIsUnknown) {
  input.set_virtual_desktop(std::nullopt);
  inject(Pointer{1, 5, 5, 1});
  EXPECT_TRUE(input.batches().empty());
  EXPECT_EQ(state.last_injected, std::nullopt);
}

// --- pointer and wheel

TEST_F(RemoteInput, PointerSendsButtonChangesWithTheMoveInOneEvent) {
  using namespace mouse_flags;
  struct Step {
    uint8_t buttons;
    uint32_t flags;
  } steps[] = {
      {0, move},
      {1, move | left_down},
      {3, move | right_down},
      {2, move | left_up},
      {4, move | right_up | middle_down},
      {4, move},
      {7, move | left_down | right_down},
      {0, move | left_up | right_up | middle_up},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "buttons " << int{s.buttons});
    const auto before = input.batches().size();
    inject(Pointer{1, 1919, 0, s.buttons});
    ASSERT_EQ(input.batches().size(), before + 1);
    EXPECT_EQ(input.batches().back().events, (std::vector<InputEvent>{mouse(65535, 0, s.flags | placed)}));
    EXPECT_EQ(state.held_buttons, s.buttons);
    EXPECT_EQ(input.injected_buttons_down(), s.buttons);
  }
}

TEST_F(RemoteInput, WheelMovesThenTurnsVerticalThenHorizontalInSeparateSends) {
  using namespace mouse_flags;
  const auto at = mouse(0, 0, move | placed);
  struct Case {
    int32_t dx, dy;
    std::vector<std::vector<InputEvent>> calls;
  } cases[] = {
      {120, -240, {{at}, {mouse(0, 0, wheel | placed, -240)}, {mouse(0, 0, horizontal_wheel | placed, 120)}}},
      {0, 360, {{at}, {mouse(0, 0, wheel | placed, 360)}}},
      {-120, 0, {{at}, {mouse(0, 0, horizontal_wheel | placed, -120)}}},
      {0, 0, {{at}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
    FakeInput fresh;
    fresh.set_virtual_desktop(Rect{0, 0, 1920, 1080});
    inject_input(state, fresh, screen, Wheel{1, 0, 0, c.dx, c.dy});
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
  EXPECT_EQ(calls(), (std::vector<std::vector<InputEvent>>{
                         {key(65)}, {key(37, ext)}, {key(65)}, {key(65, up)}, {key(66, up)}}));
}

TEST_F(RemoteInput, ExtendedKeysCarryTheExtendedFlag) {
  for (uint32_t code = 1; code <= 254; ++code) {
    const bool extended = (code >= 33 && code <= 40) || code == 45 || code == 46 || code == 91 || code == 92;
    EXPECT_EQ(is_extended_key(static_cast<uint16_t>(code)), extended) << code;
  }
  inject(Key{1, 46, true});
  inject(Key{1, 34, false});
  inject(Key{1, 32, true});
  inject(Key{1, 41, true});
  EXPECT_EQ(sent(), (std::vector<InputEvent>{key(46, ext), key(34, ext | up), key(32), key(41)}));
}

TEST_F(RemoteInput, SecureAttentionAndLockKeysAreDroppedWhoeverHoldsTheModifiers) {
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
      {"L, left Windows key held locally", {}, {91}, 76, true},
      {"L, right Windows key held locally", {}, {92}, 76, true},
      {"delete with ctrl alone", {17}, {}, 46, false},
      {"delete with alt alone", {}, {18}, 46, false},
      {"home with ctrl and alt", {17, 18}, {}, 36, false},
      {"L without a Windows key", {17}, {}, 76, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput fresh;
    HostState s = state;
    for (uint16_t k : c.local) fresh.set_local_key(k, true);
    fresh.advance_tick(3001);  // the local key presses are no recent activity any more
    for (uint16_t k : c.remote) inject_input(s, fresh, screen, Key{1, k, true});
    const auto before = fresh.accepted_events().size();
    ASSERT_EQ(before, c.remote.size());
    inject_input(s, fresh, screen, Key{1, c.code, true});
    const auto events = fresh.accepted_events();
    if (c.dropped) {
      EXPECT_EQ(events.size(), before);
      EXPECT_EQ(std::find(s.held_keys.begin(), s.held_keys.end(), c.code), s.held_keys.end());
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(std::get<KeyInput>(events.back()).virtual_key, c.code);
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
      {{1, 67, true}, {key(17), key(67), key(67, up), key(17, up)}},
      {{1, 91}, {key(91, ext), key(91, ext | up)}},
      {{1, 37, true, false, true, false},
       {key(17), key(16), key(37, ext), key(37, ext | up), key(16, up), key(17, up)}},
      {{1, 65, true, true, true, true},
       {key(17), key(18), key(16), key(91, ext), key(65), key(65, up), key(91, ext | up), key(16, up),
        key(18, up), key(17, up)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.shortcut.code);
    FakeInput fresh;
    HostState s = state;
    inject_input(s, fresh, screen, c.shortcut);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput fresh;
    HostState s = state;
    if (c.local) fresh.set_local_key(c.local, true);
    fresh.advance_tick(3001);
    if (c.remote) inject_input(s, fresh, screen, Key{1, c.remote, true});
    const auto before = fresh.batches().size();
    inject_input(s, fresh, screen, c.shortcut);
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
    inject_input(s, fresh, screen, Shortcut{1, 67, true, false, true, false});
    EXPECT_EQ(s.pending_releases, c.pending);
    const auto batches = fresh.batches();
    if (c.pending.empty()) {
      EXPECT_EQ(batches.size(), 1u);
      continue;
    }
    ASSERT_EQ(batches.size(), 2u);
    std::vector<InputEvent> flush;
    for (uint16_t k : c.pending) flush.push_back(key(k, up));
    EXPECT_EQ(batches[1].events, flush);
    // Exactly the keys still down in the system are pending.
    EXPECT_EQ(fresh.injected_keys_down(), (std::set<uint16_t>(c.pending.begin(), c.pending.end())));
  }
}

TEST_F(RemoteInput, PartialShortcutIsFlushedAtOnce) {
  partial_shortcut(3, 6);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_EQ(sent(),
            (std::vector<InputEvent>{key(17), key(16), key(67), key(67, up), key(16, up), key(17, up)}));
  EXPECT_TRUE(input.injected_keys_down().empty());
}

TEST_F(RemoteInput, FlushSendsWhatItCanAndKeepsTheRest) {
  partial_shortcut(3, 1);
  EXPECT_EQ(state.pending_releases, (std::vector<uint16_t>{16, 17}));
  input.accept_at_most(1);
  flush_inputs(state, input, screen);
  EXPECT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  flush_inputs(state, input, screen);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_TRUE(input.injected_keys_down().empty());
  const auto before = input.batches().size();
  flush_inputs(state, input, screen);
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
  EXPECT_EQ(sent(), (std::vector<InputEvent>{key(17), key(16), key(16, up), key(17, up), key(65)}));
}

// --- the secure desktop

TEST_F(RemoteInput, OnTheSecureDesktopNothingIsSentAndPendingReleasesWait) {
  partial_shortcut(1, 0);
  ASSERT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  state.held_buttons = 1;
  const auto before = input.batches().size();
  const auto injected = state.last_injected;

  screen.set_secure_desktop(true);
  inject(Key{1, 65, true});
  inject(Pointer{1, 5, 5, 0});
  inject(Text{1, "a"});
  flush_inputs(state, input, screen);
  const platform::InputEvent any = key(65);
  EXPECT_EQ(send_input(state, input, screen, std::span(&any, 1)), 0u);
  release_held_input(state, input, screen);
  EXPECT_EQ(input.batches().size(), before);
  EXPECT_EQ(state.last_injected, injected);
  EXPECT_EQ(state.pending_releases, (std::vector<uint16_t>{17}));
  EXPECT_EQ(state.held_buttons, 0);  // forgotten: a release is not retried

  screen.set_secure_desktop(false);
  flush_inputs(state, input, screen);
  EXPECT_TRUE(state.pending_releases.empty());
  EXPECT_EQ(input.batches().back().events, (std::vector<InputEvent>{key(17, up)}));
  EXPECT_TRUE(input.injected_keys_down().empty());
}

TEST_F(RemoteInput, InputTheSystemDiscardsDoesNotCountAsInjected) {
  input.set_secure_desktop(true);  // the screen still looks normal, the system drops the input
  EXPECT_EQ(send_key(state, input, screen, 65, 0), 0u);
  EXPECT_EQ(state.last_injected, std::nullopt);
  input.fail_next("send");
  EXPECT_EQ(send_key(state, input, screen, 65, 0), 0u);
  EXPECT_EQ(state.last_injected, std::nullopt);
  input.set_secure_desktop(false);
  input.set_tick(4242);
  EXPECT_EQ(send_key(state, input, screen, 65, 0), 1u);
  EXPECT_EQ(state.last_injected, 4242u);
}

// --- text

TEST_F(RemoteInput, TextIsTypedUnitByUnitEachDownAndUpInItsOwnCall) {
  inject(Text{1, "a\xC3\xA9\xF0\x9F\x98\x80"});  // a, e-acute, U+1F600
  EXPECT_EQ(calls(), (std::vector<std::vector<InputEvent>>{{unit(0x61, 0)},
                                                           {unit(0x61, up)},
                                                           {unit(0xE9, 0)},
                                                           {unit(0xE9, up)},
                                                           {unit(0xD83D, 0)},
                                                           {unit(0xD83D, up)},
                                                           {unit(0xDE00, 0)},
                                                           {unit(0xDE00, up)}}));
  EXPECT_TRUE(state.held_keys.empty());
}

TEST_F(RemoteInput, TextOf512EmojiIsSentAs1024UnitsAndFailuresAreIgnored) {
  const Text text{1, emoji(512)};
  ASSERT_EQ(check_input(text, 1, true, 1, 1), std::nullopt);
  input.accept_at_most(0, 3);  // the first unit's down and up and the second unit's down fail
  inject(text);
  const auto batches = input.batches();
  ASSERT_EQ(batches.size(), 2048u);
  for (size_t i = 0; i < batches.size(); ++i) {
    const uint16_t u = (i / 2) % 2 == 0 ? 0xD83D : 0xDE00;
    ASSERT_EQ(batches[i].events, (std::vector<InputEvent>{unit(u, i % 2 == 0 ? 0 : up)})) << i;
  }
  EXPECT_EQ(sent().size(), 2045u);
}

// --- release

TEST_F(RemoteInput, ReleaseSendsButtonUpsInOneEventWithoutPositionThenEachKeyUp) {
  inject(Pointer{1, 100, 100, 5});
  inject(Key{1, 17, true});
  inject(Key{1, 65, true});
  inject(Key{1, 46, true});
  const auto before = input.batches().size();
  release_held_input(state, input, screen);
  const auto all = calls();
  const std::vector<std::vector<InputEvent>> release(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                     all.end());
  EXPECT_EQ(release, (std::vector<std::vector<InputEvent>>{
                         {mouse(0, 0, mouse_flags::left_up | mouse_flags::middle_up)},
                         {key(17, up)},
                         {key(65, up)},
                         {key(46, ext | up)}}));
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
  release_held_input(state, input, screen);
  auto all = calls();
  EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::vector<InputEvent>>{{key(17, up)}, {key(65, up)}, {key(66, up)}}));
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_TRUE(state.pending_releases.empty());
  const auto after = input.batches().size();
  release_held_input(state, input, screen);
  EXPECT_EQ(input.batches().size(), after);
}

TEST_F(RemoteInput, ReleaseWithNothingHeldSendsNothing) {
  release_held_input(state, input, screen);
  EXPECT_TRUE(input.batches().empty());
}

// --- local use

TEST(LocalInputRecent, Table) {
  struct Case {
    const char* what;
    uint32_t now;
    std::optional<uint32_t> last_input;  // none: the query fails
    std::optional<uint32_t> injected;
    bool recent;
  } cases[] = {
      {"more than 3000 ms ago", 10000, 6999, std::nullopt, false},
      {"more than 3000 ms ago, after our input", 10000, 6999, 6000, false},
      {"exactly 3000 ms ago", 10000, 7000, std::nullopt, true},
      {"now, never injected", 10000, 10000, std::nullopt, true},
      {"our own injection at the same tick", 10000, 10000, 10000, false},
      {"1 tick after our injection", 10000, 10000, 9999, true},
      {"before our injection", 10000, 9990, 10000, false},
      {"across the wrap, never injected", 1000, 0xFFFFFF00u, std::nullopt, true},
      {"across the wrap, after ours", 0x10, 0x10, 0xFFFFFFF0u, true},
      {"across the wrap, before ours", 0x10, 0xFFFFFFF0u, 0x5, false},
      {"long ago across the wrap", 0x10, 0xFFFFF000u, std::nullopt, false},
      {"2^31 - 2 after ours", 2147483646u, 2147483646u, 0, true},
      {"2^31 - 1 after ours", 2147483647u, 2147483647u, 0, false},
      {"failed query", 10000, std::nullopt, std::nullopt, true},
      {"failed query after our input", 10000, std::nullopt, 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput input;
    input.set_tick(c.now);
    input.set_last_input_tick(c.last_input);
    EXPECT_EQ(local_input_recent(input, c.injected), c.recent);
  }
}

TEST_F(RemoteInput, LocalUseStopsInjectionUntil3000QuietMilliseconds) {
  inject(Key{1, 65, true});
  ASSERT_EQ(sent().size(), 1u);
  input.advance_tick(1);
  inject(Key{1, 65, false});  // our own input a tick ago is not local use
  ASSERT_EQ(sent().size(), 2u);

  input.advance_tick(1);
  input.local_activity();
  input.advance_tick(3000);
  inject(Key{1, 66, true});
  EXPECT_EQ(sent().size(), 2u);
  input.advance_tick(1);
  inject(Key{1, 66, true});
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(RemoteInput, TheReleaseThatAnswersLocalUseDoesNotCutTheWaitShort) {
  inject(Key{1, 65, true});
  ASSERT_EQ(sent().size(), 1u);
  input.advance_tick(5);
  input.local_activity();  // the user touches the mouse once
  input.advance_tick(5);
  ASSERT_TRUE(local_input_recent(input, state.last_injected));
  release_held_input(state, input, screen);
  ASSERT_EQ(sent().size(), 2u);  // the key-up went out
  // The user's touch still counts, and so does the release itself, for the full quiet time.
  EXPECT_TRUE(local_input_recent(input, state.last_injected));
  inject(Key{1, 66, true});
  EXPECT_EQ(sent().size(), 2u);
  input.advance_tick(3001);
  EXPECT_FALSE(local_input_recent(input, state.last_injected));
  inject(Key{1, 66, true});
  EXPECT_EQ(sent().size(), 3u);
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

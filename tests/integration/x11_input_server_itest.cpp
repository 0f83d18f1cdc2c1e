// ctest-label: platform
// What the X11 input makes reach the X server, as XRecord sees it there: no key press completes a
// refused combination whatever holds the modifiers and whatever the pressed code carries, text
// never becomes such a key, the server does not repeat a key the input holds, releases go out
// while a locker holds the screen, and typing never waits for a spare key code.
#include "x11_test_support.h"

#include "session_locker.h"
#include "x11_recorder.h"

#include <X11/XKBlib.h>

namespace {

using namespace x11_test;
using kp::InputEvent;
using kp::KeyInput;
namespace kc = kp::key_code;

InputEvent down(uint16_t code) {
  return KeyInput{code, true};
}
InputEvent up(uint16_t code) {
  return KeyInput{code, false};
}

KeyCode code_of(Display* d, KeySym sym) {
  return XKeysymToKeycode(d, sym);
}

// A key code's keysyms, changed for a test and put back afterwards.
class KeyMapChange {
 public:
  KeyMapChange(Display* d, KeyCode code, std::vector<KeySym> syms) : display_(d), code_(code) {
    KeySym* old = XGetKeyboardMapping(d, code, 1, &per_);
    saved_.assign(old, old + per_);
    XFree(old);
    if (syms.empty()) syms.push_back(NoSymbol);
    XChangeKeyboardMapping(d, code, static_cast<int>(syms.size()), syms.data(), 1);
    XSync(d, False);
    // Every client hears of it by an event, the input under test too.
    std::this_thread::sleep_for(50ms);
  }
  ~KeyMapChange() {
    XChangeKeyboardMapping(display_, code_, per_, saved_.data(), 1);
    XSync(display_, False);
    std::this_thread::sleep_for(50ms);
  }
  KeyMapChange(const KeyMapChange&) = delete;
  KeyMapChange& operator=(const KeyMapChange&) = delete;

 private:
  Display* display_;
  KeyCode code_;
  int per_ = 0;
  std::vector<KeySym> saved_;
};

// The key code that carries `sym` and nothing else; 0 when none does.
KeyCode code_carrying_only(Display* d, KeySym sym) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  KeyCode found = 0;
  for (int code = min; code <= max && !found; ++code) {
    const KeySym* row = syms + (code - min) * per;
    const bool has = std::find(row, row + per, sym) != row + per;
    if (has && std::all_of(row, row + per, [&](KeySym s) { return s == NoSymbol || s == sym; }))
      found = static_cast<KeyCode>(code);
  }
  XFree(syms);
  return found;
}

// The first key code that the map leaves empty.
KeyCode empty_code(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  KeyCode found = 0;
  for (int code = min; code <= max && !found; ++code)
    if (std::all_of(syms + (code - min) * per, syms + (code - min + 1) * per,
                    [](KeySym s) { return s == NoSymbol; }))
      found = static_cast<KeyCode>(code);
  XFree(syms);
  return found;
}

class X11InputAtTheServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_);
    ASSERT_TRUE(recorder_.ready());
    input_ = open_input();
    ASSERT_TRUE(input_);
  }
  void TearDown() override {
    if (input_) input_->release_all();
  }

  // Another program holds a key of the core keyboard, or lets it go.
  void hold_elsewhere(KeyCode code, bool down) {
    XTestFakeKeyEvent(display_.get(), code, down, CurrentTime);
    XSync(display_.get(), False);
  }

  TestDisplay display_;
  ServerRecorder recorder_;
  std::unique_ptr<kl::X11Input> input_;
};

TEST_F(X11InputAtTheServer, NoInjectedPressCompletesARefusedCombination) {
  Display* d = display_.get();
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> before;  // what it sets up is undone when it goes
    std::vector<InputEvent> events;
    size_t sent;
    std::chrono::milliseconds hold{0};  // how long the keys stay down before the verdict
  };
  auto held_elsewhere = [&](std::vector<KeyCode> codes) {
    return [this, codes]() -> std::shared_ptr<void> {
      for (KeyCode code : codes) hold_elsewhere(code, true);
      return std::shared_ptr<void>(nullptr, [this, codes](void*) {
        for (KeyCode code : codes) hold_elsewhere(code, false);
      });
    };
  };
  auto changed_map = [d](KeyCode code, std::vector<KeySym> syms) {
    return
        [d, code, syms]() -> std::shared_ptr<void> { return std::make_shared<KeyMapChange>(d, code, syms); };
  };
  auto locked = [d](unsigned mods) {
    return [d, mods]() -> std::shared_ptr<void> {
      XkbLockModifiers(d, XkbUseCoreKbd, mods, mods);
      XSync(d, False);
      return std::shared_ptr<void>(nullptr, [d, mods](void*) {
        XkbLockModifiers(d, XkbUseCoreKbd, mods, 0);
        XSync(d, False);
      });
    };
  };
  auto nothing = [] { return std::shared_ptr<void>(); };
  const KeyCode spare = empty_code(d);
  const KeyCode decimal = code_carrying_only(d, XK_KP_Decimal);  // the keypad's extra decimal key
  ASSERT_TRUE(spare && decimal);
  const Case cases[] = {
      {"Ctrl and Alt held by another program, then Delete",
       held_elsewhere({code_of(d, XK_Control_L), code_of(d, XK_Alt_L)}),
       {down(kc::del)},
       0},
      {"right Alt held by another program",
       held_elsewhere({code_of(d, XK_Alt_R)}),
       {down(kc::ctrl), down(kc::del)},
       1},
      {"Super held by another program, then L", held_elsewhere({code_of(d, XK_Super_L)}), {down(kc::l)}, 0},
      // Without the extra key, the keypad's decimal point is the key that is also the keypad's Delete.
      {"the keypad's decimal key is the keypad's Delete",
       changed_map(decimal, {}),
       {down(kc::ctrl), down(kc::alt), down(0x6E)},
       2},
      // F13 in the first group and the switch to terminal 2 in the second.
      {"a key that also switches to terminal 2",
       changed_map(spare, {XK_F13, XK_F13, XF86XK_Switch_VT_2, XF86XK_Switch_VT_2}),
       {down(kc::ctrl), down(kc::alt), down(kc::f12 + 1)},
       2},
      {"F1 through a spare code",
       changed_map(code_of(d, XK_F1), {}),
       {down(kc::ctrl), down(kc::alt), down(kc::f1)},
       2},
      {"Ctrl and Alt locked", locked(ControlMask | Mod1Mask), {down(kc::del)}, 0},
      {"Super locked, then L", locked(Mod4Mask), {down(kc::l)}, 0},
      {"Delete, Ctrl and Alt in one burst, held past the repeat delay",
       nothing,
       {down(kc::del), down(kc::ctrl), down(kc::alt)},
       3,
       1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.clear();
    const std::set<unsigned> down_before = keys_down(d);
    {
      auto undo = c.before();
      auto sent = input_->send(c.events);
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(*sent, c.sent);
      std::this_thread::sleep_for(c.hold);
      const auto events = recorder_.events();
      EXPECT_EQ(refused_presses(d, events), std::vector<RecordedEvent>{});
      if (c.hold > 0ms) {
        EXPECT_EQ(ServerRecorder::presses_of(events, code_of(d, XK_Delete)), 1u);
      }
      input_->release_all();
    }
    EXPECT_EQ(keys_down(d), down_before);
  }
}

TEST_F(X11InputAtTheServer, TextIsTypedAsCharactersAndNeverAsAGuardedKey) {
  Display* d = display_.get();
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<KeySym> held_elsewhere;
    std::vector<uint16_t> held_here;
    size_t presses;  // of the text's own keys
  };
  const Case cases[] = {
      {"DEL", U"\u007f", {}, {}, 0},
      {"backspace", U"\b", {}, {}, 0},
      {"DEL and backspace among letters", U"a\u007fb\bc", {}, {}, 3},
      {"a letter while another program holds Ctrl", U"a", {XK_Control_L}, {}, 0},
      {"l while another program holds Super", U"l", {XK_Super_L}, {}, 0},
      {"a letter while this input holds Alt", U"a", {}, {kc::alt}, 0},
      {"letters while this input holds Shift", U"ab", {}, {kc::shift}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (KeySym s : c.held_elsewhere) hold_elsewhere(code_of(d, s), true);
    std::vector<InputEvent> hold;
    for (uint16_t code : c.held_here) hold.push_back(down(code));
    ASSERT_EQ(input_->send(hold).value_or(0), hold.size());
    recorder_.clear();
    auto done = input_->type(c.text);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, c.text.size());
    const auto events = recorder_.events();
    const size_t presses = static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [](const RecordedEvent& e) { return e.type == KeyPress; }));
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(refused_presses(d, events), std::vector<RecordedEvent>{});
    input_->release_all();
    for (KeySym s : c.held_elsewhere) hold_elsewhere(code_of(d, s), false);
  }
}

bool repeats(Display* d, KeyCode code) {
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  return (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
}

void set_repeat(Display* d, KeyCode code, bool on) {
  XKeyboardControl control{};
  control.key = code;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
  XSync(d, False);
}

TEST_F(X11InputAtTheServer, TheServerDoesNotRepeatAHeldKeyAndRepeatsItAgainAfterwards) {
  Display* d = display_.get();
  struct Case {
    const char* name;
    uint16_t vk;
    KeySym sym;
    bool repeated_before;
    std::function<void(kl::X11Input&)> let_go;
  };
  auto key_up = [](uint16_t vk) {
    return
        [vk](kl::X11Input& input) { ASSERT_EQ(input.send(std::vector<InputEvent>{up(vk)}).value_or(0), 1u); };
  };
  const Case cases[] = {
      {"by its release", 'A', XK_a, true, key_up('A')},
      {"by release_all", 'D', XK_d, true, [](kl::X11Input& input) { input.release_all(); }},
      {"one whose repeat was off before stays off", 'S', XK_s, false, key_up('S')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyCode code = code_of(d, c.sym);
    set_repeat(d, code, c.repeated_before);
    recorder_.clear();
    ASSERT_EQ(input_->send(std::vector<InputEvent>{down(c.vk)}).value_or(0), 1u);
    EXPECT_FALSE(repeats(d, code));
    std::this_thread::sleep_for(1000ms);  // well past Xvfb's 660 ms
    c.let_go(*input_);
    const auto events = recorder_.events();
    EXPECT_EQ(ServerRecorder::presses_of(events, code), 1u);
    EXPECT_EQ(repeats(d, code), c.repeated_before);
    set_repeat(d, code, true);
  }
  // And when the input goes.
  const KeyCode f = code_of(d, XK_f);
  ASSERT_EQ(input_->send(std::vector<InputEvent>{down('F')}).value_or(0), 1u);
  EXPECT_FALSE(repeats(d, f));
  input_.reset();
  EXPECT_TRUE(repeats(d, f));
  EXPECT_FALSE(keys_down(d).contains(f));
}

TEST_F(X11InputAtTheServer, ReleasesGoOutWhileALockerHoldsTheScreen) {
  Display* d = display_.get();
  auto watch = open_state_watch();
  input_ = open_input(watch);
  ASSERT_TRUE(input_);
  std::vector<InputEvent> hold = {down(kc::shift), down(kc::f12 + 1),
                                  kp::PointerInput{kp::PhysicalPosition{40, 50}, kp::button::left, 0}};
  ASSERT_EQ(input_->send(hold).value_or(0), hold.size());
  SessionLocker locker(SessionLocker::Answer::active);
  ASSERT_TRUE(locker.ready());
  ASSERT_TRUE(wait_for([&] { return watch->state() == kp::InputState::locked; }));
  recorder_.clear();

  // Each press alone: a send stops at the first event that may not go out.
  const InputEvent presses[] = {down('A'), kp::PointerInput{std::nullopt, kp::button::right, 0},
                                kp::PointerInput{kp::PhysicalPosition{300, 300}, 0, 0},
                                kp::WheelInput{0, 120}, kp::WheelInput{120, 0}};
  for (const auto& press : presses) EXPECT_EQ(input_->send(std::vector<InputEvent>{press}).value_or(1), 0u);
  EXPECT_EQ(input_->type(U"x").value_or(1), 0u);
  std::vector<InputEvent> releases = {up(kc::shift), kp::PointerInput{std::nullopt, 0, kp::button::left}};
  EXPECT_EQ(input_->send(releases).value_or(0), releases.size());
  input_->release_all();  // the spare code's F13

  const auto events = recorder_.events();
  for (const auto& e : events) EXPECT_TRUE(e.type == KeyRelease || e.type == ButtonRelease) << e.type;
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const RecordedEvent& e) { return e.type == KeyRelease; }),
            2);
  EXPECT_EQ(buttons_down(d), 0u);
  EXPECT_TRUE(keys_down(d).empty());
}

// A key-up lets go of the code its key-down pressed, even when the keyboard's map changed in
// between (the user switched layouts): looked up again, it would find another code and leave the
// pressed one down, with its repeat off.
TEST_F(X11InputAtTheServer, AKeyUpAfterTheMapChangedLetsGoOfTheCodeThatWasPressed) {
  Display* d = display_.get();
  const KeyCode z = code_of(d, XK_z);
  const KeyCode y = code_of(d, XK_y);
  ASSERT_NE(z, 0);
  ASSERT_NE(y, 0);
  ASSERT_EQ(input_->send(std::vector<InputEvent>{down('Z')}).value_or(0), 1u);
  ASSERT_TRUE(keys_down(d).contains(z));
  {
    KeyMapChange z_is_y(d, z, {XK_y, XK_Y});
    KeyMapChange y_is_z(d, y, {XK_z, XK_Z});
    recorder_.clear();
    ASSERT_EQ(input_->send(std::vector<InputEvent>{up('Z')}).value_or(0), 1u);
    EXPECT_TRUE(keys_down(d).empty());
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, KeyRelease);
    EXPECT_EQ(events[0].detail, z);
  }
  XKeyboardState state;
  XGetKeyboardControl(d, &state);
  EXPECT_TRUE(state.auto_repeats[z / 8] & (1 << (z % 8))) << "the code's repeat was not put back";
}

// The spare codes are few and each waits 20 ms before it types another character: a long text of
// distinct characters goes in pieces, each call taking what is free and leaving the rest.
TEST_F(X11InputAtTheServer, TypingTakesWhatIsFreeAndNeverWaits) {
  TestWindow window(display_.get(), {0, 0, 1920, 1080}, KeyPressMask);
  ASSERT_TRUE(window.mapped());
  window.focus();
  std::u32string text;
  for (char32_t c = 0x4E00; text.size() < 512; c += 7) text.push_back(c);  // distinct CJK ideographs
  std::u32string arrived;
  auto read_arrived = [&] {
    for (auto& e : window.events_of({KeyPress}, 100ms)) {
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      if (sym > 0x1000000) arrived.push_back(static_cast<char32_t>(sym - 0x1000000));
    }
  };
  size_t done = 0;
  size_t first = 0;
  int calls = 0;
  while (done < text.size() && calls < 400) {
    auto typed = input_->type(std::u32string_view(text).substr(done));
    ASSERT_TRUE(typed);
    if (calls == 0) {
      first = *typed;
      // At once again: every spare code was used just now, so nothing, and no waiting.
      EXPECT_EQ(input_->type(std::u32string_view(text).substr(done + first)).value_or(1), 0u);
    }
    done += *typed;
    ++calls;
    read_arrived();  // as a client reads them: before the codes are mapped anew
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GE(first, 16u) << "too few spare codes";
  EXPECT_LT(first, text.size());
  EXPECT_EQ(done, text.size());
  EXPECT_EQ(arrived, text);
}

}  // namespace

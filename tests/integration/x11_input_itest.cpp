// ctest-label: platform
// XTest input against the private Xvfb, seen from a window of the test's own connection: X
// buttons, wheel notches, keys by their codes as keysyms, characters through spare key codes,
// the key state, and what the object leaves behind when it goes.
#include "x11_test_support.h"

namespace {

using namespace x11_test;

using kp::InputEvent;
using kp::KeyInput;
using kp::PointerInput;
using kp::WheelInput;

PointerInput to_pixel(int x, int y, uint8_t press = 0) {
  return {kp::PhysicalPosition{x, y}, press, 0};
}

KeyInput key(uint16_t code, bool up = false) {
  return {code, !up};
}

class X11InputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_);
    input_ = open_input();
    ASSERT_TRUE(input_);
    ASSERT_TRUE(window_.mapped());
    window_.focus();
  }

  size_t send(std::vector<InputEvent> events) {
    auto sent = input_->send(events);
    EXPECT_TRUE(sent) << sent.error().message;
    return sent.value_or(0);
  }

  // Presses and releases the key and answers the keysym the window saw in its KeyPress.
  KeySym typed_by(std::vector<InputEvent> events) {
    EXPECT_EQ(send(events), events.size());
    auto press = window_.wait_event([](const XEvent& e) { return e.type == KeyPress; });
    if (!press) return NoSymbol;
    return XLookupKeysym(&press->xkey, 0);
  }

  TestDisplay display_;
  TestWindow window_{display_.get(),
                     {0, 0, 1920, 1080},
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask};
  std::unique_ptr<kl::X11Input> input_;
};

TEST_F(X11InputTest, ButtonsArriveAsPressAndReleaseWhereThePointerMoved) {
  struct Case {
    uint8_t bit;
    unsigned button;
  };
  const Case cases[] = {{kp::button::left, 1}, {kp::button::right, 3}, {kp::button::middle, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // The move and the press travel in one event: the press happens at the new place.
    EXPECT_EQ(send({to_pixel(300, 400, c.bit)}), 1u);
    auto press = window_.wait_event([](const XEvent& e) { return e.type == ButtonPress; });
    ASSERT_TRUE(press);
    EXPECT_EQ(press->xbutton.button, c.button);
    EXPECT_EQ(press->xbutton.x_root, 300);
    EXPECT_EQ(press->xbutton.y_root, 400);
    EXPECT_EQ(send({PointerInput{std::nullopt, 0, c.bit}}), 1u);
    auto release = window_.wait_event([](const XEvent& e) { return e.type == ButtonRelease; });
    ASSERT_TRUE(release);
    EXPECT_EQ(release->xbutton.button, c.button);
  }
}

TEST_F(X11InputTest, WheelAmountsBecomeNotchesOfTheirDirection) {
  struct Case {
    std::vector<WheelInput> events;
    std::vector<unsigned> buttons;  // the presses seen, in order
  };
  const Case cases[] = {
      {{{0, 240}}, {4, 4}},        {{{0, -120}}, {5}},
      {{{0, 60}, {0, 60}}, {4}},    // two halves make one notch
      {{{0, 60}, {0, -120}}, {5}},  // a turn forgets the half
      {{{120, 0}}, {7}},           {{{-360, 0}}, {6, 6, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.events.size() << " events, first " << c.events[0].dx << ","
                                    << c.events[0].dy);
    auto input = open_input();  // no remainder from the case before
    ASSERT_TRUE(input);
    EXPECT_EQ(send({to_pixel(700, 700)}), 1u);
    std::vector<InputEvent> events(c.events.begin(), c.events.end());
    auto sent = input->send(events);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, events.size());
    std::vector<unsigned> seen;
    for (const auto& e : window_.events_of({ButtonPress})) seen.push_back(e.xbutton.button);
    EXPECT_EQ(seen, c.buttons);
  }
}

TEST_F(X11InputTest, KeyCodesArriveAsTheirKeysyms) {
  struct Case {
    uint16_t vk;
    KeySym keysym;
  };
  const Case cases[] = {
      {'A', XK_a},        {'7', XK_7},          {0x70, XK_F1},
      {0x7B, XK_F12},     {0x7C, XK_F13},       {0x87, XK_F24},
      {0x25, XK_Left},    {0x21, XK_Prior},     {0x0D, XK_Return},
      {0x20, XK_space},   {0xBA, XK_semicolon}, {0xDE, XK_apostrophe},
      {0x10, XK_Shift_L}, {0xA1, XK_Shift_R},   {0xA3, XK_Control_R},
      {0x5B, XK_Super_L}, {0x5C, XK_Super_R},   {0xAD, XF86XK_AudioMute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vk);
    EXPECT_EQ(typed_by({key(c.vk), key(c.vk, true)}), c.keysym);
    EXPECT_TRUE(window_.wait_event([](const XEvent& e) { return e.type == KeyRelease; }));
  }
}

TEST_F(X11InputTest, CharactersAreTypedThroughSpareKeys) {
  struct Case {
    std::u32string text;
    std::vector<KeySym> keysyms;  // either is right
  };
  const Case cases[] = {
      {U"é", {0xE9, 0x10000E9}},    {U"€", {0x10020AC}},       {U"Ω", {0x10003A9, XK_Greek_OMEGA}},
      {U"\U0001F600", {0x101F600}}, {U"x", {XK_x, 0x1000078}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysyms[0]);
    auto typed = input_->type(c.text);
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, c.text.size());
    auto press = window_.wait_event([](const XEvent& e) { return e.type == KeyPress; });
    ASSERT_TRUE(press);
    KeySym seen = XLookupKeysym(&press->xkey, 0);
    EXPECT_NE(std::find(c.keysyms.begin(), c.keysyms.end(), seen), c.keysyms.end()) << std::hex << seen;
    window_.events_of({KeyPress, KeyRelease});
  }
}

TEST_F(X11InputTest, TheCountStopsAtTheFirstEventThatCannotBeSent) {
  // A key X has no keysym for stops the batch.
  EXPECT_EQ(send({key('A'), key('A', true), key(0xFF), key('B'), key('B', true)}), 2u);
  std::vector<KeySym> pressed;
  for (const auto& e : window_.events_of({KeyPress})) {
    XKeyEvent k = e.xkey;
    pressed.push_back(XLookupKeysym(&k, 0));
  }
  EXPECT_EQ(pressed, (std::vector<KeySym>{XK_a}));
}

TEST_F(X11InputTest, KeyDownReportsKeysHeldByInjectedInput) {
  struct Case {
    uint16_t pressed;
    std::vector<uint16_t> down;  // besides `pressed` itself
    std::vector<uint16_t> up;
  };
  const Case cases[] = {
      {0xA1, {0x10}, {0xA0, 0x11}},  // right Shift: Shift and right Shift, not left Shift
      {0x11, {0xA2}, {0xA3, 0x10}},  // Ctrl is the left one
      {'K', {}, {'L'}},
      {0x7C, {}, {0x7D}},  // F13: a key the map lacks, held on a spare code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pressed);
    EXPECT_EQ(input_->key_down(c.pressed).value_or(true), false);
    EXPECT_EQ(send({key(c.pressed)}), 1u);
    EXPECT_TRUE(input_->key_down(c.pressed).value_or(false));
    for (uint16_t vk : c.down) EXPECT_TRUE(input_->key_down(vk).value_or(false)) << vk;
    for (uint16_t vk : c.up) EXPECT_FALSE(input_->key_down(vk).value_or(true)) << vk;
    EXPECT_EQ(send({key(c.pressed, true)}), 1u);
    EXPECT_FALSE(input_->key_down(c.pressed).value_or(true));
  }
  EXPECT_FALSE(input_->key_down(0xFF).value_or(true));  // no such key
}

TEST(X11Input, ReleasesWhatItHoldsWhenItGoes) {
  TestDisplay d;
  ASSERT_TRUE(d);
  {
    auto input = open_input();
    ASSERT_TRUE(input);
    std::vector<InputEvent> hold = {key(0x10), key(0x7C), PointerInput{std::nullopt, kp::button::left, 0}};
    ASSERT_EQ(input->send(hold).value_or(0), 3u);
    ASSERT_TRUE(input->key_down(0x10).value_or(false));
  }
  auto input = open_input();
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->key_down(0x10).value_or(true));
  EXPECT_FALSE(input->key_down(0x7C).value_or(true));
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(mask & Button1Mask, 0u);
}

// Key codes that the server's map leaves empty.
int empty_key_codes(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  int empty = 0;
  for (int code = 0; code <= max - min; ++code)
    empty += std::all_of(syms + code * per, syms + (code + 1) * per, [](KeySym s) { return s == NoSymbol; });
  XFree(syms);
  return empty;
}

TEST(X11Input, SpareKeyCodesAreEmptiedAgain) {
  TestDisplay d;
  ASSERT_TRUE(d);
  const int empty_before = empty_key_codes(d.get());
  ASSERT_GT(empty_before, 2);
  auto typing = [&](kl::X11Input& input) {
    ASSERT_EQ(input.type(U"\u00e9").value_or(0), 1u);
    std::vector<InputEvent> events = {key(0x7C), key(0x7C, true)};
    ASSERT_EQ(input.send(events).value_or(0), events.size());
    EXPECT_EQ(empty_key_codes(d.get()), empty_before - 2);
  };
  {
    auto input = open_input();
    ASSERT_TRUE(input);
    typing(*input);
    // After a pause in typing, the next send empties them.
    std::this_thread::sleep_for(2100ms);
    std::vector<InputEvent> move = {to_pixel(1, 0)};
    ASSERT_EQ(input->send(move).value_or(0), 1u);
    EXPECT_EQ(empty_key_codes(d.get()), empty_before);
    // And when the object goes.
    typing(*input);
  }
  EXPECT_EQ(empty_key_codes(d.get()), empty_before);
}

TEST(X11Input, WithoutXTestSendingFails) {
  BareServer bare({"XTEST"});
  ASSERT_TRUE(bare.ready());
  auto input = open_input();
  ASSERT_TRUE(input);
  std::vector<InputEvent> events = {to_pixel(0, 0)};
  auto sent = input->send(events);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("XTEST"), std::string::npos) << sent.error().message;
}

}  // namespace

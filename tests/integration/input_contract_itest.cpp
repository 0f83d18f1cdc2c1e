// ctest-label: platform
// The input's contract on the X11 input under the private Xvfb: a focused window of the test's
// own receives the typed characters, a master device pair of its own plays the user here, the
// test's connection plays another program, and a locker on the session bus holds the screen.
#include "contracts/input_contract.h"
#include "x11_test_support.h"

#include "session_locker.h"
#include "x11_recorder.h"

#include <X11/XKBlib.h>

namespace korvane::contract {
namespace {

using namespace x11_test;

// The character a keysym types, the control characters of Tab, Return, Backspace, Escape and
// Delete included; none for keys that type nothing.
std::optional<char32_t> character_of(KeySym sym) {
  switch (sym) {
    case XK_Tab:
      return U'\t';
    case XK_Return:
      return U'\n';
    case XK_BackSpace:
      return U'\b';
    case XK_Escape:
      return U'\u001b';
    case XK_Delete:
      return U'\u007f';
    default:
      break;
  }
  if ((sym >= 0x20 && sym <= 0x7f) || (sym >= 0xa0 && sym <= 0xff)) return static_cast<char32_t>(sym);
  if (sym >= 0x1000100 && sym <= 0x110ffff) return static_cast<char32_t>(sym - 0x1000000);
  return std::nullopt;
}

class X11InputImpl {
 public:
  X11InputImpl() {
    EXPECT_TRUE(input_ && local_.ready() && window_.mapped()) << "no X11 input";
    window_.focus();
  }
  platform::Input& input() { return *input_; }
  // A locker holds the screen: unlike the screen saver, which any input ends (releases too), it
  // stays until it is told otherwise.
  void set_reaches_user(bool yes) {
    locker_.reset();
    if (!yes) locker_ = std::make_unique<SessionLocker>(SessionLocker::Answer::active);
    const auto want = yes ? platform::InputState::reaches_user : platform::InputState::locked;
    EXPECT_TRUE(wait_for([&] { return watch_->state() == want; }));
  }
  platform::PhysicalPosition pointer() { return pointer_position(display_.get()); }
  uint8_t buttons() {
    const unsigned mask = buttons_down(display_.get());
    return static_cast<uint8_t>((mask & Button1Mask ? platform::button::left : 0) |
                                (mask & Button2Mask ? platform::button::middle : 0) |
                                (mask & Button3Mask ? platform::button::right : 0));
  }
  void hold_elsewhere(uint16_t code, bool down) {
    const KeyCode key = XKeysymToKeycode(display_.get(), kl::keysym_for_virtual_key(code));
    XTestFakeKeyEvent(display_.get(), key, down, CurrentTime);
    XSync(display_.get(), False);
  }
  std::u32string typed() {
    std::u32string out;
    for (auto& e : window_.events_of({KeyPress}, 150ms)) {
      char text[16];
      KeySym sym = NoSymbol;
      XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
      if (auto c = character_of(sym)) out.push_back(*c);
    }
    return out;
  }
  void local_use() { local_.move(); }
  void other_program_injects() {
    XTestFakeRelativeMotionEvent(display_.get(), 1, 0, CurrentTime);
    XSync(display_.get(), False);
  }
  void pass(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
  std::chrono::milliseconds repeat_delay() {
    unsigned delay = 0, interval = 0;
    XkbGetAutoRepeatRate(display_.get(), XkbUseCoreKbd, &delay, &interval);
    return std::chrono::milliseconds(delay);
  }

 private:
  TestDisplay display_;
  std::shared_ptr<kl::InputStateWatch> watch_ = open_state_watch();
  std::unique_ptr<kl::X11Input> input_ = open_input(watch_);
  TestWindow window_{display_.get(), {0, 0, 1920, 1080}, KeyPressMask};
  LocalDevices local_;
  std::unique_ptr<SessionLocker> locker_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, InputContract, X11InputImpl);

}  // namespace
}  // namespace korvane::contract

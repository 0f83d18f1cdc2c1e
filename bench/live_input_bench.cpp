// Remote input on a real X server, against its floor measured in the same run:
// - one call of type() on a 512-character text of distinct CJK ideographs (each call types what
//   the spare key codes take and leaves the rest; the session offers the rest again next turn),
//   against the bare XTest work for as many characters: a key code mapped, pressed and released
//   each, then one round trip;
// - what a session asks at every turn (the input state and the local devices' idle time), against
//   one round trip to the server: both are answered from what events keep current;
// - one pointer move, against the bare XTest move and a round trip.
// Needs an X display (scripts/bench.sh starts a virtual one when there is none).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "platform/linux/x11_input.h"

namespace {

using korvane::bench::Figure;
namespace kl = korvane::platform::linux_layer;
namespace kp = korvane::platform;

constexpr size_t text_length = 512;

struct Bench {
  std::shared_ptr<kl::InputStateWatch> state;
  std::unique_ptr<kl::X11Input> input;
  Display* bare = XOpenDisplay(nullptr);
  std::u32string text;
  size_t done = 0;
  char32_t next = 0x4E00;
  size_t per_call = 0;  // what one call types while every spare code is free
  std::vector<KeyCode> empty_codes;

  Bench() {
    auto watched = kl::X11Connection::open();
    auto injecting = kl::X11Connection::open();
    auto local = kl::X11Connection::open();
    if (!watched || !injecting || !local || !bare) throw std::runtime_error("no X display");
    state = kl::InputStateWatch::start(std::move(*watched));
    for (int i = 0; i < 200 && state->state() == kp::InputState::unknown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (state->state() != kp::InputState::reaches_user)
      throw std::runtime_error("input does not reach the user");
    input = std::make_unique<kl::X11Input>(std::move(*injecting), std::move(*local), state);
    input->watch_local_input(true);
    // The codes the map leaves empty: the ones the facility's spare codes come from.
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(bare, &min, &max);
    KeySym* syms = XGetKeyboardMapping(bare, static_cast<KeyCode>(min), max - min + 1, &per);
    for (int code = min; code <= max; ++code) {
      bool empty = true;
      for (int c = 0; c < per; ++c) empty &= syms[(code - min) * per + c] == NoSymbol;
      if (empty) empty_codes.push_back(static_cast<KeyCode>(code));
    }
    XFree(syms);
    new_text();
    per_call = type_once();
    if (per_call == 0 || per_call >= text_length || empty_codes.empty())
      throw std::runtime_error("typing took " + std::to_string(per_call));
  }
  ~Bench() { XCloseDisplay(bare); }

  void new_text() {
    text.clear();
    for (size_t i = 0; i < text_length; ++i) text.push_back(next++);
    if (next > 0x9F00) next = 0x4E00;
    done = 0;
  }

  uint64_t type_once() {
    if (done >= text.size()) new_text();
    auto typed = input->type(std::u32string_view(text).substr(done));
    if (!typed) throw std::runtime_error(typed.error().message);
    done += *typed;
    return *typed;
  }

  // What the spare codes do for `per_call` characters, on a connection of its own: each code
  // mapped, pressed and released, then all emptied again (so that the facility keeps them), and
  // one round trip.
  uint64_t bare_typing() {
    for (size_t i = 0; i < per_call; ++i) {
      const KeyCode code = empty_codes[i % empty_codes.size()];
      const auto sym = static_cast<KeySym>(0x1000000 + 0x4E00 + i);
      KeySym both[2] = {sym, sym};
      XChangeKeyboardMapping(bare, code, 2, both, 1);
      XTestFakeKeyEvent(bare, code, True, CurrentTime);
      XTestFakeKeyEvent(bare, code, False, CurrentTime);
    }
    for (size_t i = 0; i < per_call; ++i) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(bare, empty_codes[i % empty_codes.size()], 1, &none, 1);
    }
    XSync(bare, False);
    return 0;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

uint64_t type_call() {
  return bench().type_once();
}

uint64_t bare_typing() {
  return bench().bare_typing();
}

// Every spare code free again: the time between a session's turns.
void codes_free() {
  std::this_thread::sleep_for(std::chrono::milliseconds(21));
}

uint64_t turn_questions() {
  const bool reaches = bench().input && bench().state->state() == kp::InputState::reaches_user;
  const auto idle = bench().input->idle_for();
  return reaches + idle.has_value();
}

uint64_t round_trip() {
  XSync(bench().bare, False);
  return 0;
}

uint64_t pointer_move() {
  static int32_t x = 0;
  x = (x + 7) % 500;
  std::vector<kp::InputEvent> move = {kp::PointerInput{kp::PhysicalPosition{x + 100, 300}, 0, 0}};
  auto sent = bench().input->send(move);
  if (!sent || *sent != 1) throw std::runtime_error("the move did not go out");
  return 0;
}

uint64_t bare_move() {
  static int32_t x = 0;
  x = (x + 7) % 500;
  XTestFakeMotionEvent(bench().bare, DefaultScreen(bench().bare), x + 100, 400, CurrentTime);
  XSync(bench().bare, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_input_bench: %s\n", e.what());
    return 1;
  }
  std::printf("type(): %zu of %zu distinct CJK characters per call, the rest left for later calls\n",
              bench().per_call, text_length);
  std::vector<Figure> figures{
      {"type, 512 distinct CJK, one call vs bare XTest typing", type_call, bare_typing, 3.0, 0, codes_free},
      {"input state + idle time vs one round trip", turn_questions, round_trip, 0.5},
      {"one pointer move vs bare XTest move", pointer_move, bare_move, 1.5},
  };
  return korvane::bench::run_figures(argc, argv, figures);
}

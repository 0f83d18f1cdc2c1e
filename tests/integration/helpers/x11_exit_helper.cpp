// A program that holds input on the X server through the X11 input and then ends without taking
// it down, for x11_exit_release_itest: "exit" ends by exit(), "broken" waits until its other
// connection (standing in for the toolkit's, with a handler that ends the process at once as the
// toolkit's does) is killed. It prints "held WINDOW" once the input is down, WINDOW being a window
// of that other connection.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/x11_input.h"

#include <X11/Xlib.h>

namespace {

namespace kl = korvane::platform::linux_layer;
namespace kp = korvane::platform;

int toolkit_gone(Display*) {
  _exit(7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool by_exit = std::strcmp(argv[1], "exit") == 0;
  // The toolkit opens its display first and puts its handler in.
  Display* toolkit = XOpenDisplay(nullptr);
  if (!toolkit) return 3;
  XSetIOErrorHandler(toolkit_gone);
  const Window window = XCreateSimpleWindow(toolkit, DefaultRootWindow(toolkit), 0, 0, 10, 10, 0, 0, 0);
  XSync(toolkit, False);

  auto watched = kl::X11Connection::open();
  auto injecting = kl::X11Connection::open();
  auto local = kl::X11Connection::open();
  if (!watched || !injecting || !local) return 3;
  auto state = kl::InputStateWatch::start(std::move(*watched));
  for (int i = 0; i < 300 && state->state() != kp::InputState::reaches_user; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Never destroyed: the process ends around it.
  auto* input = new kl::X11Input(std::move(*injecting), std::move(*local), state);
  std::vector<kp::InputEvent> hold = {kp::KeyInput{kp::key_code::shift, true},
                                      kp::KeyInput{kp::key_code::f12 + 1, true},
                                      kp::PointerInput{kp::PhysicalPosition{30, 40}, kp::button::left, 0}};
  auto sent = input->send(hold);
  if (!sent || *sent != hold.size()) return 4;
  std::printf("held %lu\n", window);
  std::fflush(stdout);
  if (by_exit) std::exit(0);
  for (;;) {
    XEvent event;
    XNextEvent(toolkit, &event);
  }
}

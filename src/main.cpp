// The executable's entry: builds the Linux platform, wires the subsystems and hands over to the
// application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "context/app_context.h"
#include "platform/linux/linux_platform.h"
#include "util/clock.h"
#include "wiring.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto linux_platform = korvane::platform::linux_layer::make_linux_platform();
  if (!linux_platform) {
    std::fprintf(stderr, "Korvane could not start: %s\n", linux_platform.error().message.c_str());
    return 101;
  }
  korvane::ProgramWiring wiring;
  korvane::util::RealClock clock;
  // The platform is not taken down: threads may still use it. What the live input holds on the X
  // server is let go by its exit handler (platform/linux/x11_exit_release.h).
  std::exit(korvane::app::run((*linux_platform)->platform(), args, clock, wiring.services(),
                              korvane::context::deployment_values()));
}

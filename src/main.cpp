// The executable's entry: builds the Linux platform and hands over to the application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/linux/linux_drives.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/linux_processes.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/unavailable.h"
#include "platform/platform.h"
#include "util/clock.h"

int main(int argc, char** argv) {
  using namespace korvane::platform;
  using namespace korvane::platform::linux_layer;
  std::vector<std::string> args(argv, argv + argc);
  auto shell = LinuxShell::create();
  if (!shell) {
    std::fprintf(stderr, "Korvane could not start: %s\n", shell.error().message.c_str());
    return 101;
  }
  LinuxEnvironment environment;
  LinuxProcesses processes;
  LinuxTray tray(LinuxTray::Options{"korvane-desktop", "Korvane"});
  UnavailableToasts toasts;
  UnavailableScreen screen;
  UnavailableInput input;
  UnavailableAudio audio;
  LinuxDrives drives;
  Platform platform{**shell, environment, tray, toasts, screen, input, audio, processes, drives};
  korvane::util::RealClock clock;
  std::exit(korvane::app::run(platform, args, clock));
}

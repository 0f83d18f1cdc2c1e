// The executable's entry: builds the Linux platform and hands over to the application.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/linux_processes.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/unavailable.h"
#include "platform/platform.h"
#include "util/clock.h"

int main(int argc, char** argv) {
  using namespace korvane::platform;
  std::vector<std::string> args(argv, argv + argc);
  LinuxEnvironment environment;
  LinuxShell shell(argc, argv);
  LinuxProcesses processes;
  UnavailableTray tray;
  UnavailableToasts toasts;
  UnavailableScreen screen;
  UnavailableInput input;
  UnavailableAudio audio;
  UnavailableDrives drives;
  Platform platform{shell, environment, tray, toasts, screen, input, audio, processes, drives};
  korvane::util::RealClock clock;
  std::exit(korvane::app::run(platform, args, clock));
}

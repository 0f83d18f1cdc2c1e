#pragma once
// The window shell on GTK3 and WebKitGTK 4.1: the GTK main loop on the main thread, windows and
// web views by label, embedded pages on korvane://localhost, the IPC bridge, the single-instance
// guard, exit and restart, requests to end from outside, and the system-browser opener.
//
// The thread that creates the shell is its main thread; it makes the registrations, builds,
// runs the loop and destroys the shell. Other threads may call any operation: it is carried to
// the main thread and waits there for the loop (so before run_loop it waits until the loop
// starts, and after the loop ended it fails at once). The shell keeps the single-instance lock
// until it is destroyed, so the program lets it live until the process ends.
//
// The toolkit and engine types stay in the implementation (gtk_shell.h); this header is all a
// program needs.
#include <memory>

#include "platform/shell.h"

namespace korvane::platform::linux_layer {

class LinuxShell : public Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread; fails without a
  // display. Call it before the program starts other threads: it sets the engine's rendering
  // switch in the environment.
  static Result<std::unique_ptr<LinuxShell>> create();

 protected:
  LinuxShell() = default;
};

}  // namespace korvane::platform::linux_layer

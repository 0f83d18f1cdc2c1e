#pragma once
// Lets the input facilities go of what they hold when the process ends without destroying them:
// at std::exit (the program ends that way, with its threads still running), and when an X
// connection breaks (the X session ends, or someone kills the program's windows), after which the
// toolkit ends the process at once with _exit and no destructor or exit handler runs.
//
// The first registration installs the exit handler and an X I/O error handler in front of the one
// there before (the toolkit's, which must already be installed: register after the toolkit has
// opened its display).
struct _XDisplay;

namespace korvane::platform::linux_layer {

class ExitRelease {
 public:
  // Lets go of everything held and presses nothing afterwards. May run on any thread, while
  // another uses the facility; waits for it only briefly. `broken` is the connection that failed,
  // if one did: it is not to be used.
  virtual void release_for_exit(const _XDisplay* broken) = 0;

 protected:
  ~ExitRelease() = default;
};

void add_exit_release(ExitRelease* release);
void remove_exit_release(ExitRelease* release);

}  // namespace korvane::platform::linux_layer

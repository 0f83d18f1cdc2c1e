#include "platform/linux/x11_exit_release.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvane::platform::linux_layer {
namespace {

std::mutex registry_mutex;
std::vector<ExitRelease*> registry;
bool installed = false;
XIOErrorHandler previous_io_handler = nullptr;
// Set while the releases run on this thread: an I/O error then means the server is gone.
thread_local bool releasing = false;

void release_all_for_exit(const _XDisplay* broken) {
  std::vector<ExitRelease*> releases;
  {
    std::lock_guard held(registry_mutex);
    releases = registry;
  }
  releasing = true;
  for (ExitRelease* r : releases) r->release_for_exit(broken);
  releasing = false;
}

void on_exit() {
  release_all_for_exit(nullptr);
}

int on_io_error(Display* display) {
  // The server went away while we let go: nothing more can be done, and exit() here would run
  // the exit handlers from within one.
  if (releasing) _exit(1);
  release_all_for_exit(display);
  if (previous_io_handler) return previous_io_handler(display);
  return 0;  // Xlib ends the process when the handler returns
}

}  // namespace

void add_exit_release(ExitRelease* release) {
  std::lock_guard held(registry_mutex);
  if (!installed) {
    installed = true;
    std::atexit(on_exit);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  }
  registry.push_back(release);
}

void remove_exit_release(ExitRelease* release) {
  std::lock_guard held(registry_mutex);
  std::erase(registry, release);
}

}  // namespace korvane::platform::linux_layer

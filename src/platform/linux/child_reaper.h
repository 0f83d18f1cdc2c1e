#pragma once
// Reaps children whose handle was dropped while they still ran, so that none stays a zombie.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace korvane::platform::linux_layer {

class ChildReaper {
 public:
  ChildReaper() = default;
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  // Stops the thread. Children that still run then are left to the system: their zombies last
  // only as long as this process.
  ~ChildReaper();

  // Takes over waiting for `pid`. `pidfd` (may be empty) becomes readable when the child ends;
  // without one the child is checked every 200 ms.
  void adopt(pid_t pid, UniqueFd pidfd);
  // Children adopted and not yet reaped.
  size_t pending() const;

 private:
  struct Orphan {
    pid_t pid;
    UniqueFd pidfd;
  };
  void run();
  void reap_ended();

  mutable std::mutex mutex_;
  std::vector<Orphan> orphans_;
  UniqueFd wake_;  // eventfd: a new orphan or the stop request
  bool stopping_ = false;
  std::thread thread_;  // started with the first orphan
};

}  // namespace korvane::platform::linux_layer

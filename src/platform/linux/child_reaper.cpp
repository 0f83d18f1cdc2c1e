#include "platform/linux/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/thread.h"

namespace korvane::platform::linux_layer {

namespace {

// True when the child has been reaped here or can never be (it is not our child any more).
bool reap_if_ended(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: someone else reaped it
  }
}

}  // namespace

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void ChildReaper::adopt(pid_t pid, UniqueFd pidfd) {
  if (reap_if_ended(pid)) return;
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { run(); });
  }
  orphans_.push_back(Orphan{pid, std::move(pidfd)});
  if (wake_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
}

size_t ChildReaper::pending() const {
  std::lock_guard lock(mutex_);
  return orphans_.size();
}

void ChildReaper::reap_ended() {
  std::lock_guard lock(mutex_);
  std::erase_if(orphans_, [](const Orphan& o) { return reap_if_ended(o.pid); });
}

void ChildReaper::run() {
  util::set_current_thread_name("child-reaper");
  std::vector<pollfd> fds;
  for (;;) {
    int timeout_ms = -1;
    fds.clear();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      fds.push_back({wake_.get(), POLLIN, 0});
      for (const Orphan& o : orphans_) {
        if (o.pidfd) {
          fds.push_back({o.pidfd.get(), POLLIN, 0});
        } else {
          timeout_ms = 200;
        }
      }
      // Without the eventfd nothing would wake us for a new orphan or the stop.
      if (!wake_) timeout_ms = 200;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      ::poll(nullptr, 0, 200);  // a broken poll set must not spin
      continue;
    }
    if (wake_ && (fds[0].revents & POLLIN)) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    reap_ended();
  }
}

}  // namespace korvane::platform::linux_layer

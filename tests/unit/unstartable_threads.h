#pragma once
// For a death test's child: threads that cannot be started, as when the system has no room for
// one. The child is ended by SIGALRM after 30 s should what it tests hang, which fails its test.
#include <pthread.h>
#include <unistd.h>

#include <cstddef>

namespace korvane::test {

// Sets the default stack of the threads started from now on, for those that do not ask for one
// of their own.
inline bool set_default_thread_stack(std::size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

// Threads started afterwards fail to start: their stack would be larger than the address space.
inline bool make_new_threads_unstartable() {
  alarm(30);
  return set_default_thread_stack(std::size_t(1) << 47);
}

// Threads start again, with the usual 8 MiB stack.
inline bool make_new_threads_startable() {
  return set_default_thread_stack(std::size_t(8) << 20);
}

}  // namespace korvane::test

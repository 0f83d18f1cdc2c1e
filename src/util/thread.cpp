/*
 * Names the calling thread, and runs a job to its end on a temporary thread whose stack size the
 * caller picks.
 */
#include "util/thread.h"

#include <pthread.h>

#include <string>

namespace korvane::util {

// POSIX threads here; a Windows build swaps this file.
void set_current_thread_name(std::string_view name) {
  // Linux allows 16 bytes including the terminating NUL and rejects a longer name instead of
  // shortening it.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&job)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  // The thread only borrows the job, so it must finish before this call returns.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace korvane::util

#pragma once
// A value reachable only through a lock guard. Not re-entrant: locking twice on one thread
// deadlocks, so routines that lock by themselves are called without the guard.
#include <mutex>

namespace korvane::util {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace korvane::util

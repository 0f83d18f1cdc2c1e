#pragma once
// A value reachable only through a lock guard. Not re-entrant: locking twice on one thread
// deadlocks, so routines that lock by themselves are called without the guard.
#include <mutex>
#include <utility>

namespace korvane::util {

// A value that keeps a copy of some of its fields for readers that do not take the lock: it is
// told each time its lock is about to be released, with the lock still held.
template <class T>
concept WatchesUnlock = requires(T& value) {
  value.on_unlock();
};

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    ~Guard() {
      if (value_) release();
    }
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (value_) release();
        lock_ = std::move(other.lock_);
        value_ = std::exchange(other.value_, nullptr);
      }
      return *this;
    }
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    void unlock() {
      release();
      lock_.unlock();
    }

   private:
    void release() {
      if constexpr (WatchesUnlock<T>) value_->on_unlock();
      value_ = nullptr;
    }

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

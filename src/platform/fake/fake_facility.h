#pragma once
// What every in-memory double shares: one lock over its state, a log of the calls the code under
// test made, and scripted failures. A double outlives everything it hands out (subscriptions,
// session managers); handlers are called without the double's lock, on the thread of the test
// call that raises them.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace korvane::platform::fake {

struct FakeCall {
  std::string op;      // the interface method's name, e.g. "set_label"
  std::string detail;  // its main arguments as text, e.g. "status=Korvane: Ok"
  bool operator==(const FakeCall&) const = default;
};

class FakeFacility {
 public:
  // The next `count` calls of `op` fail with `message` (and change nothing).
  void fail_next(std::string op, int count = 1, std::string message = "scripted failure");
  std::vector<FakeCall> calls() const;
  // How many calls of `op` were made (failed ones included); with `detail`, only those whose
  // detail is exactly that.
  size_t count(std::string_view op) const;
  size_t count(std::string_view op, std::string_view detail) const;
  void clear_calls();

 protected:
  FakeFacility() = default;
  ~FakeFacility() = default;
  using Lock = std::unique_lock<std::mutex>;
  Lock lock() const { return Lock(mutex_); }
  // Records a call, under the lock; the scripted failure for it, when one is due. Queries that
  // the interface declares const record too: the log is not the facility's state.
  std::optional<PlatformError> record(const Lock& held, std::string op, std::string detail = {}) const;

 private:
  struct Failure {
    std::string op;
    int left = 0;
    std::string message;
  };
  mutable std::mutex mutex_;
  mutable std::vector<FakeCall> calls_;
  mutable std::vector<Failure> failures_;
};

// A callback that can be ended safely from another thread: once `end` returns, the callback is
// not running and is never called again.
template <class... Args>
class CallbackSlot {
 public:
  explicit CallbackSlot(std::function<void(Args...)> callback) : callback_(std::move(callback)) {}
  // False when the slot has ended.
  bool call(Args... args) {
    std::lock_guard guard(mutex_);
    if (!callback_) return false;
    callback_(args...);
    return true;
  }
  void end() {
    std::lock_guard guard(mutex_);
    callback_ = nullptr;
  }
  bool active() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(callback_);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> callback_;
};

template <class... Args>
using SharedSlot = std::shared_ptr<CallbackSlot<Args...>>;

}  // namespace korvane::platform::fake

#pragma once
// The notifications on their way to the notification service. At most `max_pending_toasts` wait;
// one blocking-pool job works through them, and one notification is with the service at a time,
// so a service that is slow or never answers holds no thread and delays nothing else. When the
// program begins to end, the waiting ones are dropped, and nothing the service sends back
// afterwards (an answer, a click) reaches the program.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

inline constexpr std::size_t max_pending_toasts = 16;

class ToastQueue {
  struct State;

 public:
  // The way back from the service to the queue, held by each notification sent.
  class Return {
   public:
    // The service answered the notification (shown or failed): the next one may go. Any thread.
    void answered() const;
    // Runs `job` on the blocking pool unless the program began to end. Any thread; never waits.
    void run(std::function<void(app::App&)> job) const;

   private:
    friend struct ToastQueue::State;
    std::weak_ptr<State> state_;
  };

  // Hands one notification to the service through `back`, on a blocking-pool thread. True when
  // it did: `back.answered()` then follows once. False when nothing went to the service.
  using Send = std::function<bool(app::App& app, const Return& back)>;

  ToastQueue();
  ~ToastQueue();
  ToastQueue(const ToastQueue&) = delete;
  ToastQueue& operator=(const ToastQueue&) = delete;

  // Queues `send` behind the waiting ones. False when it is dropped: `max_pending_toasts` wait
  // already, or the program began to end. Any thread; never waits for the service.
  bool push(app::App& app, Send send);

 private:
  std::mutex mutex_;  // over `state_`, made with the first push
  std::shared_ptr<State> state_;
};

}  // namespace korvane::desktop

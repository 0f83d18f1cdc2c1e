#include "desktop/toast_queue.h"

#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/app.h"
#include "app/task_runtime.h"

namespace korvane::desktop {

struct ToastQueue::State : std::enable_shared_from_this<State> {
  explicit State(app::App& a) : app(a) {}

  // Touched only while `closed` is false: the program's end sets it before the application goes.
  app::App& app;
  std::mutex mutex;
  std::deque<Send> pending;
  bool busy = false;    // a job works through `pending`, or a notification is with the service
  bool closed = false;  // the program began to end
  std::optional<std::stop_callback<std::function<void()>>> on_quit;

  void close() {
    std::lock_guard held(mutex);
    closed = true;
    pending.clear();
  }

  // With `mutex` held and the queue open.
  void start_job() {
    app.tasks.spawn_blocking_detached([self = shared_from_this()] { self->work(); });
  }

  void work() {
    Return back;
    back.state_ = weak_from_this();
    for (;;) {
      Send send;
      {
        std::lock_guard held(mutex);
        if (closed || pending.empty()) {
          busy = false;
          return;
        }
        send = std::move(pending.front());
        pending.pop_front();
      }
      // The answer starts the next job.
      if (send(app, back)) return;
    }
  }

  void answered() {
    std::lock_guard held(mutex);
    if (closed) return;
    if (pending.empty()) {
      busy = false;
      return;
    }
    start_job();
  }

  void run(std::function<void(app::App&)> job) {
    std::lock_guard held(mutex);
    if (closed) return;
    app.tasks.spawn_blocking_detached([&a = app, job = std::move(job)] { job(a); });
  }
};

void ToastQueue::Return::answered() const {
  if (auto state = state_.lock()) state->answered();
}

void ToastQueue::Return::run(std::function<void(app::App&)> job) const {
  if (auto state = state_.lock()) state->run(std::move(job));
}

ToastQueue::ToastQueue() = default;
ToastQueue::~ToastQueue() = default;

bool ToastQueue::push(app::App& app, Send send) {
  std::shared_ptr<State> state;
  {
    std::lock_guard held(mutex_);
    if (!state_) {
      state_ = std::make_shared<State>(app);
      // Runs at once when the program is ending already.
      state_->on_quit.emplace(app.quit.get_token(), [raw = state_.get()] { raw->close(); });
    }
    state = state_;
  }
  std::lock_guard held(state->mutex);
  if (state->closed || state->pending.size() >= max_pending_toasts) return false;
  state->pending.push_back(std::move(send));
  if (!state->busy) {
    state->busy = true;
    state->start_job();
  }
  return true;
}

}  // namespace korvane::desktop

#include "platform/fake/fake_toasts.h"

#include <utility>

namespace korvane::platform::fake {

bool FakeToasts::generic_layout() const {
  auto held = lock();
  return generic_layout_;
}

void FakeToasts::show(ToastSpec spec, ToastDone done) {
  auto held = lock();
  Result<void> outcome;
  if (auto e = record(held, "show", spec.app_id)) {
    outcome = std::unexpected(*e);
  } else if (spec.app_id.empty()) {
    outcome = fail("no application id");
  } else {
    shown_.push_back({std::move(spec.app_id), std::move(spec.document)});
    callbacks_.push_back(std::move(spec.on_activated));
    if (hold_) {
      held_.push_back(std::move(done));
      return;
    }
  }
  held.unlock();
  if (done) done(outcome);
}

void FakeToasts::set_generic_layout(bool generic) {
  auto held = lock();
  generic_layout_ = generic;
}

std::vector<FakeToasts::Shown> FakeToasts::shown() const {
  auto held = lock();
  return shown_;
}

bool FakeToasts::activate(size_t index) {
  auto held = lock();
  if (index >= callbacks_.size()) return false;
  auto callback = std::exchange(callbacks_[index], nullptr);
  // The callback runs after the unlock, so it can call back into this object, for instance to show
  // another notification.
  held.unlock();
  if (!callback) return false;
  callback();
  return true;
}

void FakeToasts::hold_answers(bool hold) {
  auto held = lock();
  hold_ = hold;
}

size_t FakeToasts::answers_held() const {
  auto held = lock();
  return held_.size();
}

bool FakeToasts::answer_oldest(Result<void> outcome) {
  auto held = lock();
  if (held_.empty()) return false;
  ToastDone done = std::move(held_.front());
  held_.erase(held_.begin());
  held.unlock();
  if (done) done(outcome);
  return true;
}

}  // namespace korvane::platform::fake

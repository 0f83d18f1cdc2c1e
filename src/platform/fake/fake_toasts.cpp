/*
 * Stores each accepted notification and its click callback at the same index of two parallel
 * vectors, so a position in shown() is also the index that activate() takes.
 */
#include "platform/fake/fake_toasts.h"

#include <utility>

namespace korvane::platform::fake {

bool FakeToasts::generic_layout() const {
  auto held = lock();
  return generic_layout_;
}

Result<void> FakeToasts::show(ToastSpec spec) {
  auto held = lock();
  if (auto e = record(held, "show", spec.app_id)) return std::unexpected(*e);
  if (spec.app_id.empty()) return fail("no application id");
  shown_.push_back({std::move(spec.app_id), std::move(spec.document)});
  callbacks_.push_back(std::move(spec.on_activated));
  return {};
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

}  // namespace korvane::platform::fake

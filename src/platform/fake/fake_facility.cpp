/*
 * Keeps the call log and the scripted failures of a double, both guarded by one mutex. A double's
 * method takes the lock, passes it to `record`, and returns the error if it gets one back; tests
 * script failures beforehand and read copies of the log afterwards.
 */
#include "platform/fake/fake_facility.h"

#include <algorithm>

namespace korvane::platform::fake {

void FakeFacility::fail_next(std::string op, int count, std::string message) {
  if (count <= 0) return;
  auto held = lock();
  failures_.push_back({std::move(op), count, std::move(message)});
}

std::vector<FakeCall> FakeFacility::calls() const {
  auto held = lock();
  return calls_;
}

size_t FakeFacility::count(std::string_view op) const {
  auto held = lock();
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const FakeCall& c) { return c.op == op; }));
}

size_t FakeFacility::count(std::string_view op, std::string_view detail) const {
  auto held = lock();
  return static_cast<size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const FakeCall& c) { return c.op == op && c.detail == detail; }));
}

void FakeFacility::clear_calls() {
  auto held = lock();
  calls_.clear();
}

std::optional<PlatformError> FakeFacility::record(const Lock&, std::string op, std::string detail) const {
  std::optional<PlatformError> error;
  // The oldest entry for an op goes first: "a" scripted twice and then "b" once gives a, a, b,
  // then success.
  auto due = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& f) { return f.op == op; });
  if (due != failures_.end()) {
    // Copied before the erase below, which ends the entry's life.
    error = PlatformError{due->message, 0};
    if (--due->left <= 0) failures_.erase(due);
  }
  calls_.push_back({std::move(op), std::move(detail)});
  return error;
}

}  // namespace korvane::platform::fake

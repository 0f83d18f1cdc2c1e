#pragma once
// An in-memory notification service: keeps every notification shown, in order, and lets a test
// click one. Call log details: show "app_id".
#include <optional>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/toasts.h"

namespace korvane::platform::fake {

class FakeToasts final : public Toasts, public FakeFacility {
 public:
  struct Shown {
    std::string app_id;
    ToastElement document;
  };

  bool generic_layout() const override;
  Result<void> show(ToastSpec spec) override;

  // --- for tests
  void set_generic_layout(bool generic);
  std::vector<Shown> shown() const;
  // Clicks the index-th notification shown (0 first). Each one can be clicked once, as a real
  // notification goes away when clicked. Returns whether its callback ran.
  bool activate(size_t index);

 private:
  bool generic_layout_ = true;
  std::vector<Shown> shown_;
  std::vector<std::function<void()>> callbacks_;  // taken out when clicked
};

}  // namespace korvane::platform::fake

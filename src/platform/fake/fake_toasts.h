#pragma once
// An in-memory notification service: keeps every notification shown, in order, and lets a test
// click one. It answers each `show` at once, or keeps the answers until the test gives them, as
// a slow or silent service would. Call log details: show "app_id".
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
  void show(ToastSpec spec, ToastDone done) override;

  // --- for tests
  void set_generic_layout(bool generic);
  std::vector<Shown> shown() const;
  // Clicks the index-th notification shown (0 first). Each one can be clicked once, as a real
  // notification goes away when clicked. Returns whether its callback ran.
  bool activate(size_t index);
  // While on, the answers of later shows wait for `answer_oldest`; failures scripted with
  // fail_next("show") are still answered at once.
  void hold_answers(bool hold);
  size_t answers_held() const;
  // Gives the oldest answer held (on the calling thread); false when none is held.
  bool answer_oldest(Result<void> outcome = {});

 private:
  bool generic_layout_ = true;
  bool hold_ = false;
  std::vector<Shown> shown_;
  std::vector<std::function<void()>> callbacks_;  // taken out when clicked
  std::vector<ToastDone> held_;
};

}  // namespace korvane::platform::fake

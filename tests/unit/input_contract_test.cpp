// The input's contract on the in-memory double, which goes by the input state of a double screen
// as the real input goes by the real screen's.
#include "contracts/input_contract.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_screen.h"

namespace korvane::contract {
namespace {

using namespace std::chrono_literals;

class FakeInputImpl {
 public:
  FakeInputImpl() { input_.follow_screen(screen_); }
  platform::Input& input() { return input_; }
  void set_reaches_user(bool yes) {
    screen_.set_input_state(yes ? platform::InputState::reaches_user : platform::InputState::locked);
  }
  platform::PhysicalPosition pointer() {
    return input_.pointer().value_or(platform::PhysicalPosition{-1, -1});
  }
  uint8_t buttons() { return input_.injected_buttons_down(); }
  void hold_elsewhere(uint16_t code, bool down) { input_.set_local_key(code, down); }
  std::u32string typed() {
    const std::u32string all = input_.typed();
    return all.substr(std::exchange(seen_, all.size()));
  }
  void local_use() { input_.local_activity(); }
  void other_program_injects() {}  // nothing of it reaches this double
  void pass(std::chrono::milliseconds time) { input_.advance(time); }
  std::chrono::milliseconds repeat_delay() { return 660ms; }

 private:
  platform::fake::FakeScreen screen_;
  platform::fake::FakeInput input_;
  size_t seen_ = 0;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Double, InputContract, FakeInputImpl);

}  // namespace
}  // namespace korvane::contract

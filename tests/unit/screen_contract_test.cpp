// The screen's contract on the in-memory double: a picture of the whole virtual screen that the
// test paints, scripted monitors and input state.
#include <cstring>

#include "contracts/screen_contract.h"
#include "platform/fake/fake_screen.h"

namespace korvane::contract {
namespace {

using platform::fake::FakeScreen;
using platform::fake::filled_picture;

class FakeScreenImpl {
 public:
  FakeScreenImpl() {
    screen_.set_monitors({{"only", desktop(), desktop(), 1.0, true}});
    screen_.set_desktop_image({desktop().x, desktop().y}, picture_);
  }
  platform::Screen& screen() { return screen_; }
  // Left of the origin, as a monitor on the left of the primary one is.
  platform::Rect desktop() { return {-320, 0, 640, 480}; }
  void show(platform::Rect area, std::array<uint8_t, 3> rgb) {
    const uint8_t bgrx[4] = {rgb[2], rgb[1], rgb[0], 0};
    for (int32_t y = area.y; y < area.y + area.height; ++y)
      for (int32_t x = area.x; x < area.x + area.width; ++x)
        std::memcpy(
            &picture_
                 .pixels[static_cast<size_t>((y - desktop().y) * picture_.stride + (x - desktop().x) * 4)],
            bgrx, 4);
    screen_.set_desktop_image({desktop().x, desktop().y}, picture_);
  }
  void lay_out(const std::vector<Layout>& layout) {
    std::vector<platform::Monitor> monitors;
    for (const auto& m : layout) monitors.push_back({"m", m.bounds, m.bounds, 1.0, m.marked_primary});
    screen_.set_monitors(monitors);
  }
  void set_screen_saver(bool on) {
    screen_.set_input_state(on ? platform::InputState::screen_saver : platform::InputState::reaches_user);
  }

 private:
  FakeScreen screen_;
  platform::Picture picture_ = filled_picture(640, 480, {0, 0, 0, 0});
};

INSTANTIATE_TYPED_TEST_SUITE_P(Double, ScreenContract, FakeScreenImpl);

}  // namespace
}  // namespace korvane::contract

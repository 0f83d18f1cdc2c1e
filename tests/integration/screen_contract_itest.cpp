// ctest-label: platform
// The screen's contract on the X11 screen under the private Xvfb: windows of the test's own show
// the colours, xrandr lays out the monitors, the test's connection starts the screen saver.
#include "contracts/screen_contract.h"
#include "x11_test_support.h"

#include <X11/extensions/scrnsaver.h>

namespace korvane::contract {
namespace {

using namespace x11_test;

class X11ScreenImpl {
 public:
  X11ScreenImpl() { EXPECT_TRUE(screen_) << "no X11 screen"; }
  ~X11ScreenImpl() {
    remove_monitors();
    XForceScreenSaver(display_.get(), ScreenSaverReset);
    XSync(display_.get(), False);
  }
  platform::Screen& screen() { return *screen_; }
  platform::Rect desktop() { return {0, 0, 1920, 1080}; }
  void show(platform::Rect area, std::array<uint8_t, 3> c) {
    windows_.push_back(std::make_unique<TestWindow>(display_.get(), area, 0, rgb(c[0], c[1], c[2])));
    // The server paints the background when it maps the window: wait until a grab shows it.
    EXPECT_TRUE(wait_for([&] {
      auto p = screen_->grab({area.x, area.y, 1, 1});
      return p && p->pixels[0] == c[2] && p->pixels[1] == c[1] && p->pixels[2] == c[0];
    }));
  }
  void lay_out(const std::vector<Layout>& layout) {
    remove_monitors();
    for (size_t i = 0; i < layout.size(); ++i) {
      const auto& b = layout[i].bounds;
      const std::string name = "contract" + std::to_string(i);
      const std::string geometry = std::to_string(b.width) + "/254x" + std::to_string(b.height) + "/143+" +
                                   std::to_string(b.x) + "+" + std::to_string(b.y);
      // The first takes the output's place; the rest are monitors without one.
      const std::string command = "xrandr --setmonitor '" + std::string(layout[i].marked_primary ? "*" : "") +
                                  name + "' " + geometry + (i == 0 ? " screen" : " none") +
                                  " >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      made_.push_back(name);
    }
  }
  void set_screen_saver(bool on) {
    XForceScreenSaver(display_.get(), on ? ScreenSaverActive : ScreenSaverReset);
    XSync(display_.get(), False);
  }

 private:
  void remove_monitors() {
    for (const auto& name : made_)
      (void)std::system(("xrandr --delmonitor " + name + " >/dev/null 2>&1").c_str());
    made_.clear();
  }

  TestDisplay display_;
  std::unique_ptr<kl::X11Screen> screen_ = open_screen();
  std::vector<std::unique_ptr<TestWindow>> windows_;
  std::vector<std::string> made_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, ScreenContract, X11ScreenImpl);

}  // namespace
}  // namespace korvane::contract

// The tray's contract on the in-memory double.
#include "contracts/tray_contract.h"
#include "platform/fake/fake_tray.h"

namespace korvane::contract {
namespace {

// The desktop's side is the double's own: a click reaches what a user could click, at once.
class FakeTrayImpl {
 public:
  platform::Tray& tray() { return tray_; }
  void click(const std::string& item_id) { (void)tray_.click_item(item_id); }
  void activate(const std::string& tray_id, platform::PhysicalPosition at) {
    (void)tray_.left_click(tray_id, at);
  }
  bool settle(const std::function<bool()>& done) { return done(); }
  void idle() {}
  std::string shown_tooltip(const std::string& tray_id) {
    auto icon = tray_.icon(tray_id);
    return icon ? icon->tooltip : std::string();
  }
  platform::PhysicalSize shown_icon_size(const std::string& tray_id) {
    auto icon = tray_.icon(tray_id);
    return icon ? platform::PhysicalSize{icon->image.width, icon->image.height} : platform::PhysicalSize{};
  }

 private:
  platform::fake::FakeTray tray_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Double, TrayContract, FakeTrayImpl);

}  // namespace
}  // namespace korvane::contract

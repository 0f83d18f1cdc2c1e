#pragma once
// An in-memory screen: scripted monitors, input state, cursor, and a picture of the whole virtual
// screen that `grab` cuts areas from.
//
// Call log details: monitors, input_state and cursor ""; grab "x,y wxh"; regrab "x,y wxh" of the
// area. changed_areas is not logged.
#include <array>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/screen.h"

namespace korvane::platform::fake {

// A picture of one colour (blue, green, red, unused), rows without padding.
Picture filled_picture(int32_t width, int32_t height, std::array<uint8_t, 4> bgrx);

// Starts with input reaching the user, with no monitor and no picture.
class FakeScreen final : public Screen, public FakeFacility {
 public:
  Result<std::vector<Monitor>> monitors() override;
  InputState input_state() override;
  using Screen::grab;
  GrabResult grab(Rect area, std::vector<uint8_t> storage) override;
  // Unless reports are on: nullopt. With them on, the bounding box of each row of pixels where
  // the content the next grab takes differs from the one it took at the call before (nullopt at
  // the first), or a queued answer instead.
  std::optional<std::vector<Rect>> changed_areas() override;
  // Takes the next content as `grab` does.
  std::expected<void, GrabError> regrab(Rect area, std::span<const Rect> parts, Picture& picture) override;
  Result<std::optional<CursorImage>> cursor() override;

  // --- for tests
  void set_monitors(std::vector<Monitor> monitors);
  void set_input_state(InputState state);
  // The screen locks, or input reaches the user again.
  void set_secure_desktop(bool secure);
  // The whole virtual screen's content, its top-left pixel at `origin`; replaces any queue.
  void set_desktop_image(PhysicalPosition origin, Picture picture);
  // Queues a content: each grab uses the oldest queued one, and the last stays for later grabs.
  void push_desktop_image(PhysicalPosition origin, Picture picture);
  // The next `count` grabs fail with `kind`.
  void fail_grab(GrabFailure kind, int count = 1);
  void set_cursor(std::optional<CursorImage> cursor);
  // Every area grabbed, in order.
  std::vector<Rect> grabbed_areas() const;
  void report_changes(bool on);
  // The next answer of changed_areas, whatever changed (a report that missed a change).
  void push_reported_changes(std::vector<Rect> areas);
  // The parts of each regrab, in order, one list per call.
  std::vector<std::vector<Rect>> regrabbed_parts() const;

 private:
  struct Content {
    PhysicalPosition origin;
    Picture picture;
  };
  std::vector<Monitor> monitors_;
  InputState input_state_ = InputState::reaches_user;
  std::deque<Content> contents_;
  std::deque<GrabFailure> grab_failures_;
  std::optional<CursorImage> cursor_;
  std::vector<Rect> grabbed_;
  bool report_changes_ = false;
  std::deque<std::vector<Rect>> reported_;
  std::optional<Content> last_reported_;  // what the screen showed at the last changed_areas
  std::vector<std::vector<Rect>> regrabbed_;

  std::expected<Content, GrabError> take(Rect area);
};

}  // namespace korvane::platform::fake

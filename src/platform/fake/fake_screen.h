#pragma once
// An in-memory screen: scripted monitors, desktop names, cursor, and a picture of the whole
// virtual screen that `grab` cuts areas from.
//
// Call log details: monitors, station_name, thread_desktop_name, input_desktop_name and cursor
// ""; grab "x,y wxh".
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/screen.h"

namespace korvane::platform::fake {

// A picture of one colour (blue, green, red, unused), rows without padding.
Picture filled_picture(int32_t width, int32_t height, std::array<uint8_t, 4> bgrx);

class FakeScreen final : public Screen, public FakeFacility {
 public:
  // Starts on the normal desktop of the interactive session, with no monitor and no picture.
  FakeScreen();

  Result<std::vector<Monitor>> monitors() override;
  Result<std::string> station_name() override;
  Result<std::string> thread_desktop_name() override;
  Result<std::string> input_desktop_name() override;
  using Screen::grab;
  GrabResult grab(Rect area, std::vector<uint8_t> storage) override;
  Result<std::optional<CursorImage>> cursor() override;

  // --- for tests. A name of nullopt makes its query fail.
  void set_monitors(std::vector<Monitor> monitors);
  void set_station_name(std::optional<std::string> name);
  void set_thread_desktop_name(std::optional<std::string> name);
  void set_input_desktop_name(std::optional<std::string> name);
  // The input desktop becomes a secure one ("Winlogon") or the normal one again.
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

 private:
  struct Content {
    PhysicalPosition origin;
    Picture picture;
  };
  Result<std::string> name_query(const char* op, const std::optional<std::string>& name);

  std::vector<Monitor> monitors_;
  std::optional<std::string> station_;
  std::optional<std::string> thread_desktop_;
  std::optional<std::string> input_desktop_;
  std::deque<Content> contents_;
  std::deque<GrabFailure> grab_failures_;
  std::optional<CursorImage> cursor_;
  std::vector<Rect> grabbed_;
};

}  // namespace korvane::platform::fake

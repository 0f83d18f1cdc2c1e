#pragma once
// The screen for live view: its monitors, whether input reaches the user's desktop, pictures of
// its pixels and the mouse cursor.
//
// Threads: no main-thread affinity; the calls may come from any thread and need no lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/geometry.h"

namespace korvane::platform {

// 4 bytes a pixel in the order blue, green, red, unused; rows top to bottom, `stride` bytes
// apart (at least 4 * width).
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> pixels;  // stride * height bytes

  std::span<const uint8_t> row(int32_t y) const {
    return std::span<const uint8_t>(pixels).subspan(static_cast<size_t>(y) * static_cast<size_t>(stride),
                                                    static_cast<size_t>(width) * 4);
  }
  bool operator==(const Picture&) const = default;
};

// The mouse cursor as it shows now.
struct CursorImage {
  PhysicalPosition position;  // the pointer's position on the virtual screen
  int32_t hot_x = 0;          // the hot spot within the image (0, 0 when unknown)
  int32_t hot_y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // blue, green, red, alpha (premultiplied); width * 4 bytes a row
  bool operator==(const CursorImage&) const = default;
};

// Why a picture could not be taken: the screen could not be reached at all, or the copy of its
// pixels failed (no buffer, a failed transfer, an area outside the virtual screen).
enum class GrabFailure { no_screen, copy_failed };
struct GrabError {
  GrabFailure kind = GrabFailure::copy_failed;
  PlatformError detail;
};
using GrabResult = std::expected<Picture, GrabError>;

// Whether input reaches the user's own desktop now, or why not. Anything but `reaches_user` means
// that no picture goes out and nothing but releases is injected.
enum class InputState {
  reaches_user,
  locked,        // a screen locker holds the screen
  screen_saver,  // the screen saver shows
  unknown,       // cannot be told: a locker that has not answered yet or answered with an error, a
                 // failed query, a display that is not this machine's own
};

class Screen {
 public:
  virtual ~Screen() = default;

  // Every monitor of the virtual screen, in the platform's order, with its full rectangle (not the
  // work area) and whether it is the primary one. Monitors are not filtered or sorted here.
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // From state that the platform's own events keep current: no round trip to any server, never
  // a wait. Whatever cannot be told is `unknown`.
  virtual InputState input_state() = 0;

  // A picture of `area` (virtual-screen pixels), without the cursor; its size is the area's.
  // `storage` is the pixel buffer of an earlier picture to fill again (what it holds is
  // overwritten), so that a session capturing several times a second allocates nothing.
  virtual GrabResult grab(Rect area, std::vector<uint8_t> storage) = 0;
  GrabResult grab(Rect area) { return grab(area, {}); }
  // Where the screen's pixels may have changed since the last call (virtual-screen pixels, the
  // cursor not included); nullopt when that cannot be told, which stands for everywhere, as the
  // first call's answer always does. Called just before a grab, so that every change after it is
  // in the next answer.
  virtual std::optional<std::vector<Rect>> changed_areas() = 0;
  // Brings `parts` (rectangles in the picture's own pixels) of `picture`, a picture of `area`
  // taken earlier, up to date; its other pixels stay as they are. One call per capture.
  virtual std::expected<void, GrabError> regrab(Rect area, std::span<const Rect> parts, Picture& picture) = 0;
  // The cursor; nullopt when it is hidden or there is none.
  virtual Result<std::optional<CursorImage>> cursor() = 0;
};

}  // namespace korvane::platform

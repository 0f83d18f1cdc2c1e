#pragma once
// The screen for live view: its monitors, whether the normal desktop receives input, pictures of
// its pixels and the mouse cursor.
//
// Threads: no main-thread affinity; the calls may come from any thread and need no lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The names `station_name` and the desktop calls report for the interactive session and its
// normal desktop. Any other desktop (a sign-in or lock screen, an elevation prompt, a locked or
// blanked screen saver) reports another name.
inline constexpr std::string_view interactive_station_name = "WinSta0";
inline constexpr std::string_view normal_desktop_name = "Default";

class Screen {
 public:
  virtual ~Screen() = default;

  // Every monitor of the virtual screen, in the platform's order, with its full rectangle (not the
  // work area) and whether it is the primary one. Monitors are not filtered or sorted here.
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // The interactive session the process runs in (interactive_station_name when it is the one
  // that owns the physical display).
  virtual Result<std::string> station_name() = 0;
  // The desktop the calling thread draws on.
  virtual Result<std::string> thread_desktop_name() = 0;
  // The desktop that receives the user's input at this moment; fails when it cannot be examined.
  virtual Result<std::string> input_desktop_name() = 0;

  // A picture of `area` (virtual-screen pixels), without the cursor; its size is the area's.
  // `storage` is the pixel buffer of an earlier picture to fill again (what it holds is
  // overwritten), so that a session capturing several times a second allocates nothing.
  virtual GrabResult grab(Rect area, std::vector<uint8_t> storage) = 0;
  GrabResult grab(Rect area) { return grab(area, {}); }
  // The cursor; nullopt when it is hidden or there is none.
  virtual Result<std::optional<CursorImage>> cursor() = 0;
};

}  // namespace korvane::platform

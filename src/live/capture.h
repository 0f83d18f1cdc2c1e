#pragma once
// The pictures of a live session: which monitors there are, which one is shown, a picture of it
// with the cursor drawn in, and which 128-pixel tiles changed since the last picture.
//
// Everything here runs on the session's thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "live/host_messages.h"
#include "live/host_state.h"
#include "platform/screen.h"

namespace korvane::live {

// 4096 x 4096: one picture is at most 64 MiB.
inline constexpr int64_t max_screen_pixels = 16'777'216;
inline constexpr size_t max_monitors = 8;
inline constexpr uint32_t tile_size = 128;
// A picture that has not been sent whole for this long is sent whole again.
inline constexpr uint64_t full_picture_interval_ms = 5000;

// Whether the buffer holds every row: a stride of at least 4 bytes a pixel, no row cut short.
bool picture_is_well_formed(const platform::Picture& picture);

// The usable monitors, sorted by x and then y (stably), at most `max_monitors`. A screen's number
// is its position here, counted from 1. A failed query gives no monitors.
std::vector<ScreenMonitor> list_monitors(platform::Screen& screen);

// A viewer asks for screen `n`: kept when it is one of the monitors now, else ignored (0 included),
// so an earlier request stays.
void select_screen(HostState& state, platform::Screen& screen, uint32_t n);

enum class CaptureError { unsupported_screen_size, secure_screen, no_screen, capture_failed, blank };
std::string_view capture_error_word(CaptureError error);
// What the viewers are told for a capture that gave no picture: failures to reach the screen
// still count as "ok", so that a short hiccup does not flash a state change.
ScreenWord capture_screen_word(CaptureError error);

// A picture of the chosen screen (the requested one while it exists, else the primary one, else
// the first), with the cursor drawn in unless the screen is all black. The monitor list, the
// chosen number and its rectangle go into `state` on success and on "blank" only.
// The caller first sends the key releases that remote input still owes. `storage` is the pixel
// buffer of a picture no longer needed, filled again instead of a new one.
//
// `base`, when given, is the session's previous picture, which shows the last picture's pixels.
// When the screen can tell where it changed since then, the new picture is that one with the
// changed tiles and the cursor's taken again, and `state.may_differ` says which tiles those are;
// otherwise the whole area is taken.
// `storage_differs`, when given with a base, says that `storage` holds a picture of the base's
// size and layout that differs from the base at most in those tiles: the picture is then built in
// that buffer, those tiles taken again too, instead of on a copy of the base.
std::expected<platform::Picture, CaptureError> capture_screen(
    HostState& state, platform::Screen& screen, std::vector<uint8_t> storage = {},
    const platform::Picture* base = nullptr, const std::vector<ScreenRect>* storage_differs = nullptr);

// What a session keeps between captures: the last picture kept, which the next capture builds on,
// and the buffer of the one kept before it, with the tiles where the two may differ. A capture
// fills that buffer again, so a picture built from the screen's change reports copies neither the
// whole screen nor the last picture.
struct KeptPictures {
  std::optional<platform::Picture> last;
  std::vector<uint8_t> spare;
  std::optional<std::vector<ScreenRect>> spare_differs;  // nullopt: anywhere

  // The next picture, into the spare buffer; `whole` takes all of it, building on nothing.
  std::expected<platform::Picture, CaptureError> capture(HostState& state, platform::Screen& screen,
                                                         bool whole);
  // `picture` becomes the last one; `changed`, the tiles where it differs from the last one (as
  // `changed_rects` gives them), or nullptr when that is not known.
  void keep(platform::Picture picture, const std::vector<Rect>* changed);
  // A captured picture that showed nothing the last one does not: its buffer is the spare again.
  void give_back(platform::Picture picture);
};

// Blends the cursor (premultiplied blue, green, red, alpha) into `picture`, which shows the
// virtual-screen area starting at (`origin_x`, `origin_y`); parts outside the picture are cut off.
void draw_cursor(platform::Picture& picture, const platform::CursorImage& cursor, int32_t origin_x,
                 int32_t origin_y);

// The rectangles covering the tiles that differ between two pictures of the same size: runs of
// changed tiles joined within a tile row, top row first, left to right. Pictures of different
// sizes give the one rectangle of `now`.
// With `only`, tiles outside those rectangles count as unchanged without being looked at.
std::vector<Rect> changed_rects(const platform::Picture& now, const platform::Picture& before,
                                const std::vector<ScreenRect>* only = nullptr);

// The hello's screen list and the chosen number, from the last capture that stored them (empty
// and 0 before one).
struct ScreenInfos {
  std::vector<ScreenInfo> screens;
  uint32_t chosen = 0;
  bool operator==(const ScreenInfos&) const = default;
};
ScreenInfos screen_infos(const HostState& state);

// Which rectangles a new picture sends. Full when there is no previous picture, when one was
// asked for, or when the last full one is `full_picture_interval_ms` old; a picture whose size
// changed is sent whole without counting as full. Empty rectangles: nothing changed.
struct PicturePlan {
  bool full = false;
  std::vector<Rect> rects;
  bool operator==(const PicturePlan&) const = default;
};
// `may_differ` as `changed_rects` takes it.
PicturePlan plan_picture(const platform::Picture& now, const platform::Picture* previous, bool need_full,
                         uint64_t now_ms, uint64_t last_full_ms,
                         const std::vector<ScreenRect>* may_differ = nullptr);
// Whether the next picture is a full one, as `plan_picture` decides it.
bool full_picture_due(const platform::Picture* previous, bool need_full, uint64_t now_ms,
                      uint64_t last_full_ms);

}  // namespace korvane::live

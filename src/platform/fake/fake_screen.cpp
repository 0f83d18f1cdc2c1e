/*
 * Plays a scripted screen from memory, as a queue of whole-desktop contents from which grab and
 * regrab cut pixels. Both pass through take, which spends a scripted failure or picks the next
 * content and checks the area against it; copy_rows then moves the bytes. changed_areas looks at
 * the front of the same queue without consuming it, so a call made just before a grab describes
 * what that grab will receive. The queues, logs and comparison state are shared under the
 * facility's lock, and take expects its caller to hold it.
 */
#include "platform/fake/fake_screen.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane::platform::fake {

// The stride is exactly width * 4, so the buffer length is a multiple of 4 and the loop ends on a
// pixel boundary: 2 by 3 gives stride 8, 24 bytes and 6 copies.
Picture filled_picture(int32_t width, int32_t height, std::array<uint8_t, 4> bgrx) {
  Picture p{width, height, width * 4, {}};
  p.pixels.resize(static_cast<size_t>(p.stride) * static_cast<size_t>(height));
  for (size_t i = 0; i < p.pixels.size(); i += 4) std::memcpy(&p.pixels[i], bgrx.data(), 4);
  return p;
}

Result<std::vector<Monitor>> FakeScreen::monitors() {
  auto held = lock();
  if (auto e = record(held, "monitors")) return std::unexpected(*e);
  return monitors_;
}

InputState FakeScreen::input_state() {
  auto held = lock();
  // This method returns a bare state, so a failure scripted for it has nowhere to go and the
  // result of record is dropped.
  record(held, "input_state");
  return input_state_;
}

// The caller holds the lock. A scripted failure is spent before the contents are touched, so the
// grab after it still gets the content that was due.
std::expected<FakeScreen::Content, GrabError> FakeScreen::take(Rect area) {
  if (!grab_failures_.empty()) {
    auto kind = grab_failures_.front();
    grab_failures_.pop_front();
    return std::unexpected(GrabError{kind, {"scripted grab failure", 0}});
  }
  if (contents_.empty()) return std::unexpected(GrabError{GrabFailure::no_screen, {"no screen content", 0}});
  Content content = contents_.front();
  // The last content stays: with A and B queued, successive calls give A, B, B. The pop comes
  // before the checks below, so a refused area uses up its content too.
  if (contents_.size() > 1) contents_.pop_front();
  const Picture& src = content.picture;
  // Origins can be negative, and the subtraction is done in 64 bits so that extreme coordinates do
  // not overflow: area.x -1900 with origin -1920 gives left 20.
  const int64_t left = int64_t{area.x} - content.origin.x;
  const int64_t top = int64_t{area.y} - content.origin.y;
  // copy_rows reads through raw pointers, so the picture's stride and buffer length must be proved
  // here first.
  if (src.stride < src.width * 4 ||
      src.pixels.size() < static_cast<size_t>(src.stride) * static_cast<size_t>(src.height))
    return std::unexpected(GrabError{GrabFailure::copy_failed, {"scripted picture is malformed", 0}});
  if (area.width <= 0 || area.height <= 0 || left < 0 || top < 0 || left + area.width > src.width ||
      top + area.height > src.height)
    return std::unexpected(GrabError{GrabFailure::copy_failed, {"area outside the virtual screen", 0}});
  return content;
}

namespace {

// `left` and `top` place the area inside src, while `part` is relative to the area and so offsets
// both sides. With left 10, top 5, part {2, 3, 4, 1} and a source stride of 400, reading starts at
// 8 * 400 + 12 * 4 = 3248. Bounds are the callers' duty.
void copy_rows(const Picture& src, int64_t left, int64_t top, Picture& out, Rect part) {
  for (int32_t y = 0; y < part.height; ++y) {
    const auto* from = src.pixels.data() + (top + part.y + y) * src.stride + (left + part.x) * 4;
    std::memcpy(
        out.pixels.data() + static_cast<size_t>(part.y + y) * out.stride + static_cast<size_t>(part.x) * 4,
        from, static_cast<size_t>(part.width) * 4);
  }
}

}  // namespace

GrabResult FakeScreen::grab(Rect area, std::vector<uint8_t> storage) {
  auto held = lock();
  // Noted before anything can fail, so grabbed_areas includes refused grabs.
  grabbed_.push_back(area);
  auto scripted = record(held, "grab",
                         std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                             std::to_string(area.width) + "x" + std::to_string(area.height));
  // This failure returns before take, so neither the queued contents nor the fail_grab failures
  // move on.
  if (scripted) return std::unexpected(GrabError{GrabFailure::copy_failed, *scripted});
  auto content = take(area);
  if (!content) return std::unexpected(content.error());
  // The caller's buffer is reused for its capacity; its old bytes do not show through, since the
  // copy below covers the full width and height and the rows have no padding.
  Picture out{area.width, area.height, area.width * 4, std::move(storage)};
  out.pixels.resize(static_cast<size_t>(out.stride) * static_cast<size_t>(out.height));
  copy_rows(content->picture, int64_t{area.x} - content->origin.x, int64_t{area.y} - content->origin.y, out,
            {0, 0, area.width, area.height});
  return out;
}

std::optional<std::vector<Rect>> FakeScreen::changed_areas() {
  auto held = lock();
  // Changes are counted from what the screen showed at the call before, as X counts them.
  std::optional<Content> since = std::move(last_reported_);
  // A moved-from optional still holds a value, so without the reset an empty queue would leave a
  // hollow content as the next baseline.
  last_reported_.reset();
  if (!contents_.empty()) last_reported_ = contents_.front();
  // A queued answer is given whether or not report_changes_ is set. The baseline has already
  // advanced above, so the next real comparison starts from this call.
  if (!reported_.empty()) {
    auto answer = std::move(reported_.front());
    reported_.pop_front();
    return answer;
  }
  // nullopt says that no comparison can be given; an empty list, possible further down, says that
  // nothing changed.
  if (!report_changes_ || !since || contents_.empty()) return std::nullopt;
  const Content& next = contents_.front();
  const Content& last = *since;
  if (next.origin != last.origin || next.picture.width != last.picture.width ||
      next.picture.height != last.picture.height)
    return std::nullopt;
  std::vector<Rect> out;
  const Picture& a = next.picture;
  const Picture& b = last.picture;
  for (int32_t y = 0; y < a.height; ++y) {
    int32_t first = -1, end = -1;
    for (int32_t x = 0; x < a.width; ++x) {
      // All four bytes count, including the unused one, and each picture is indexed with its own
      // stride because the two may differ.
      if (std::memcmp(&a.pixels[y * a.stride + x * 4], &b.pixels[y * b.stride + x * 4], 4) == 0) continue;
      if (first < 0) first = x;
      end = x + 1;
    }
    // If pixels 3 and 7 of a row changed, first is 3 and end is 8, giving one rectangle 5 wide and
    // 1 high, in virtual screen coordinates.
    if (first >= 0) out.push_back({next.origin.x + first, next.origin.y + y, end - first, 1});
  }
  return out;
}

std::expected<void, GrabError> FakeScreen::regrab(Rect area, std::span<const Rect> parts, Picture& picture) {
  auto held = lock();
  regrabbed_.emplace_back(parts.begin(), parts.end());
  auto scripted = record(held, "regrab",
                         std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                             std::to_string(area.width) + "x" + std::to_string(area.height));
  if (scripted) return std::unexpected(GrabError{GrabFailure::copy_failed, *scripted});
  // Checked before take, so a picture of the wrong size uses up no content. Its stride may exceed
  // width * 4; copy_rows honours that.
  if (picture.width != area.width || picture.height != area.height || picture.stride < picture.width * 4 ||
      picture.pixels.size() < static_cast<size_t>(picture.stride) * static_cast<size_t>(picture.height))
    return std::unexpected(GrabError{GrabFailure::copy_failed, {"the picture is not one of this area", 0}});
  auto content = take(area);
  if (!content) return std::unexpected(content.error());
  for (const Rect& part : parts) {
    if (part.width <= 0 || part.height <= 0) continue;
    // Parts are relative to the area's top-left and are checked one at a time, so when this fails
    // the parts before it have already been written.
    if (part.x < 0 || part.y < 0 || part.x + part.width > area.width || part.y + part.height > area.height)
      return std::unexpected(GrabError{GrabFailure::copy_failed, {"the part is not within the picture", 0}});
    copy_rows(content->picture, int64_t{area.x} - content->origin.x, int64_t{area.y} - content->origin.y,
              picture, part);
  }
  return {};
}

Result<std::optional<CursorImage>> FakeScreen::cursor() {
  auto held = lock();
  if (auto e = record(held, "cursor")) return std::unexpected(*e);
  return cursor_;
}

void FakeScreen::set_monitors(std::vector<Monitor> monitors) {
  auto held = lock();
  monitors_ = std::move(monitors);
}

void FakeScreen::set_input_state(InputState state) {
  auto held = lock();
  input_state_ = state;
}

void FakeScreen::set_secure_desktop(bool secure) {
  set_input_state(secure ? InputState::locked : InputState::reaches_user);
}

void FakeScreen::set_desktop_image(PhysicalPosition origin, Picture picture) {
  auto held = lock();
  // last_reported_ is kept, so the next changed_areas compares this picture with the one seen
  // before it.
  contents_.clear();
  contents_.push_back({origin, std::move(picture)});
}

void FakeScreen::push_desktop_image(PhysicalPosition origin, Picture picture) {
  auto held = lock();
  contents_.push_back({origin, std::move(picture)});
}

void FakeScreen::fail_grab(GrabFailure kind, int count) {
  auto held = lock();
  // The failures are spent in take, so a regrab uses them up as well as a grab. A count of zero or
  // less adds none.
  for (int i = 0; i < count; ++i) grab_failures_.push_back(kind);
}

void FakeScreen::set_cursor(std::optional<CursorImage> cursor) {
  auto held = lock();
  cursor_ = std::move(cursor);
}

std::vector<Rect> FakeScreen::grabbed_areas() const {
  auto held = lock();
  return grabbed_;
}

void FakeScreen::report_changes(bool on) {
  auto held = lock();
  report_changes_ = on;
}

void FakeScreen::push_reported_changes(std::vector<Rect> areas) {
  auto held = lock();
  reported_.push_back(std::move(areas));
}

std::vector<std::vector<Rect>> FakeScreen::regrabbed_parts() const {
  auto held = lock();
  return regrabbed_;
}

}  // namespace korvane::platform::fake

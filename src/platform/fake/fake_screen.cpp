#include "platform/fake/fake_screen.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane::platform::fake {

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
  record(held, "input_state");
  return input_state_;
}

GrabResult FakeScreen::grab(Rect area, std::vector<uint8_t> storage) {
  auto held = lock();
  grabbed_.push_back(area);
  auto scripted = record(held, "grab",
                         std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                             std::to_string(area.width) + "x" + std::to_string(area.height));
  if (scripted) return std::unexpected(GrabError{GrabFailure::copy_failed, *scripted});
  if (!grab_failures_.empty()) {
    auto kind = grab_failures_.front();
    grab_failures_.pop_front();
    return std::unexpected(GrabError{kind, {"scripted grab failure", 0}});
  }
  if (contents_.empty()) return std::unexpected(GrabError{GrabFailure::no_screen, {"no screen content", 0}});
  Content content = contents_.front();
  if (contents_.size() > 1) contents_.pop_front();
  const Picture& src = content.picture;
  const int64_t left = int64_t{area.x} - content.origin.x;
  const int64_t top = int64_t{area.y} - content.origin.y;
  if (src.stride < src.width * 4 ||
      src.pixels.size() < static_cast<size_t>(src.stride) * static_cast<size_t>(src.height))
    return std::unexpected(GrabError{GrabFailure::copy_failed, {"scripted picture is malformed", 0}});
  if (area.width <= 0 || area.height <= 0 || left < 0 || top < 0 || left + area.width > src.width ||
      top + area.height > src.height)
    return std::unexpected(GrabError{GrabFailure::copy_failed, {"area outside the virtual screen", 0}});
  Picture out{area.width, area.height, area.width * 4, std::move(storage)};
  out.pixels.resize(static_cast<size_t>(out.stride) * static_cast<size_t>(out.height));
  for (int32_t y = 0; y < area.height; ++y) {
    const auto* from = src.pixels.data() + (top + y) * src.stride + left * 4;
    std::memcpy(out.pixels.data() + static_cast<size_t>(y) * out.stride, from,
                static_cast<size_t>(out.stride));
  }
  return out;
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
  contents_.clear();
  contents_.push_back({origin, std::move(picture)});
}

void FakeScreen::push_desktop_image(PhysicalPosition origin, Picture picture) {
  auto held = lock();
  contents_.push_back({origin, std::move(picture)});
}

void FakeScreen::fail_grab(GrabFailure kind, int count) {
  auto held = lock();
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

}  // namespace korvane::platform::fake

#include "platform/linux/unavailable.h"

#include <chrono>

namespace korvane::platform::linux_layer {
namespace {

std::unexpected<PlatformError> unavailable() {
  return fail(unavailable_message);
}

}  // namespace

Result<std::vector<Monitor>> UnavailableScreen::monitors() {
  return unavailable();
}
InputState UnavailableScreen::input_state() {
  return InputState::unknown;
}
GrabResult UnavailableScreen::grab(Rect, std::vector<uint8_t>) {
  return std::unexpected(GrabError{GrabFailure::no_screen, {unavailable_message, 0}});
}
std::optional<std::vector<Rect>> UnavailableScreen::changed_areas() {
  return std::nullopt;
}
std::expected<void, GrabError> UnavailableScreen::regrab(Rect, std::span<const Rect>, Picture&) {
  return std::unexpected(GrabError{GrabFailure::no_screen, {unavailable_message, 0}});
}
Result<std::optional<CursorImage>> UnavailableScreen::cursor() {
  return unavailable();
}

Result<size_t> UnavailableInput::send(std::span<const InputEvent>) {
  return unavailable();
}
Result<bool> UnavailableInput::key_down(uint16_t) {
  return unavailable();
}
Result<size_t> UnavailableInput::type(std::u32string_view) {
  return unavailable();
}
void UnavailableInput::release_all() {}
void UnavailableInput::watch_local_input(bool) {}
Result<std::chrono::milliseconds> UnavailableInput::idle_for() {
  return unavailable();
}

}  // namespace korvane::platform::linux_layer

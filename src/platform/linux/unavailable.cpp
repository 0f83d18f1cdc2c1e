#include "platform/linux/unavailable.h"

#include <chrono>

namespace korvane::platform::linux_layer {
namespace {

std::unexpected<PlatformError> unavailable() {
  return fail(unavailable_message);
}

}  // namespace

bool UnavailableToasts::generic_layout() const {
  return true;
}
void UnavailableToasts::show(ToastSpec, ToastDone done) {
  if (done) done(unavailable());
}

Result<std::vector<Monitor>> UnavailableScreen::monitors() {
  return unavailable();
}
InputState UnavailableScreen::input_state() {
  return InputState::unknown;
}
GrabResult UnavailableScreen::grab(Rect, std::vector<uint8_t>) {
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

Result<std::vector<AudioEndpointInfo>> UnavailableAudio::active_endpoints(AudioFlow) {
  return unavailable();
}
Result<Subscription> UnavailableAudio::watch_endpoints(EndpointHandler) {
  return unavailable();
}
Result<std::unique_ptr<AudioSessionManager>> UnavailableAudio::open_session_manager(const std::string&,
                                                                                    std::function<void()>) {
  return unavailable();
}

}  // namespace korvane::platform::linux_layer

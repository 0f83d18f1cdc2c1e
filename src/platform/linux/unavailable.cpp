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
Result<std::string> UnavailableScreen::station_name() {
  return unavailable();
}
Result<std::string> UnavailableScreen::thread_desktop_name() {
  return unavailable();
}
Result<std::string> UnavailableScreen::input_desktop_name() {
  return unavailable();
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
Result<uint32_t> UnavailableInput::last_input_tick() {
  return unavailable();
}
uint32_t UnavailableInput::tick_count() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}
Result<Rect> UnavailableInput::virtual_desktop() {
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

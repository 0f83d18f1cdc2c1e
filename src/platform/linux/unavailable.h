#pragma once
// Live view's screen and input when there is no X display to reach. Every fallible call fails
// with "unavailable" and nothing pretends to have worked, so the core takes its failure paths.
#include "platform/input.h"
#include "platform/screen.h"

namespace korvane::platform::linux_layer {

inline constexpr const char* unavailable_message = "unavailable";

class UnavailableScreen final : public Screen {
 public:
  Result<std::vector<Monitor>> monitors() override;
  InputState input_state() override;
  using Screen::grab;
  GrabResult grab(Rect area, std::vector<uint8_t> storage) override;
  std::optional<std::vector<Rect>> changed_areas() override;
  std::expected<void, GrabError> regrab(Rect area, std::span<const Rect> parts, Picture& picture) override;
  Result<std::optional<CursorImage>> cursor() override;
};

class UnavailableInput final : public Input {
 public:
  Result<size_t> send(std::span<const InputEvent> events) override;
  Result<size_t> type(std::u32string_view text) override;
  Result<bool> key_down(uint16_t code) override;
  void release_all() override;
  void watch_local_input(bool on) override;
  Result<std::chrono::milliseconds> idle_for() override;
};

}  // namespace korvane::platform::linux_layer

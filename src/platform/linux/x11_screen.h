#pragma once
// The screen for live view on an X server: monitors from XRandR, pictures through shared memory
// (MIT-SHM), where they changed from XDamage, the cursor from XFixes, and the input state from the watch it
// shares with the input (x11_input_state_watch.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_input_state_watch.h"
#include "platform/screen.h"

namespace korvane::platform::linux_layer {

class X11Screen final : public Screen {
 public:
  X11Screen(std::unique_ptr<X11Connection> connection, std::shared_ptr<InputStateWatch> state);
  ~X11Screen() override;

  Result<std::vector<Monitor>> monitors() override;
  InputState input_state() override;
  using Screen::grab;
  GrabResult grab(Rect area, std::vector<uint8_t> storage) override;
  std::optional<std::vector<Rect>> changed_areas() override;
  std::expected<void, GrabError> regrab(Rect area, std::span<const Rect> parts, Picture& picture) override;
  Result<std::optional<CursorImage>> cursor() override;

  // What the server lets this screen do and what it lacks, for the start-up log.
  std::vector<FacilityNote> describe() const;

  struct ShmImage;

 private:
  GrabResult copy_area(XCalls& calls, Rect area, std::vector<uint8_t> storage);
  // The shared image for pictures of this size, made when there is none; nullopt when it is ready.
  std::optional<GrabError> ensure_image(XCalls& calls, int32_t width, int32_t height);
  std::optional<std::string> check_area(XCalls& calls, Rect area, GrabFailure& kind);

  std::unique_ptr<X11Connection> connection_;
  std::shared_ptr<InputStateWatch> state_;
  std::unique_ptr<ShmImage> image_;        // reused while grabs keep their size; under the connection's mutex
  std::optional<std::string> shm_broken_;  // why shared memory cannot work with this server
  unsigned long damage_ = 0;               // the root window's damage once asked for; 0 before
};

}  // namespace korvane::platform::linux_layer

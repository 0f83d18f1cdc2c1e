#pragma once
// Whether input reaches the user's own desktop now: the test before every capture and every
// injected input. Anything else (a locked screen, the screen saver, a state that cannot be told)
// counts as the secure screen.
#include "platform/screen.h"

namespace korvane::live {

enum class DesktopWord { ok, secure_screen };

constexpr DesktopWord input_desktop_word(platform::InputState state) {
  return state == platform::InputState::reaches_user ? DesktopWord::ok : DesktopWord::secure_screen;
}

}  // namespace korvane::live

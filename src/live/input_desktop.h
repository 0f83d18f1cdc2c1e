#pragma once
// Whether this PC's normal desktop receives the user's input now: the test before every capture
// and every injected input. Anything else (a sign-in or lock screen, an elevation prompt, a
// locked screen saver) is the secure screen.
#include <string_view>

namespace korvane::platform {
class Screen;
}

namespace korvane::live {

enum class DesktopWord { ok, secure_screen };

// Whether an object's reported name is `expected` (7 bytes): exactly as long, ASCII letters
// compared without regard to case.
bool object_name_is(std::string_view name, std::string_view expected);

// "ok" only when the session, the calling thread's desktop and the input desktop are the normal
// ones; a query that fails counts as the secure screen.
DesktopWord input_desktop_word(platform::Screen& screen);

}  // namespace korvane::live

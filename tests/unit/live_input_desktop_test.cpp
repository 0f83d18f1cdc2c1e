// The normal-desktop test: only input that reaches the user is "ok"; every other state, the
// unknown one included, is the secure screen.
#include <gtest/gtest.h>

#include "live/input_desktop.h"

namespace korvane::live {
namespace {

TEST(InputDesktop, OkOnlyWhenInputReachesTheUser) {
  using platform::InputState;
  struct Case {
    InputState state;
    DesktopWord word;
  } cases[] = {
      {InputState::reaches_user, DesktopWord::ok},
      {InputState::locked, DesktopWord::secure_screen},
      {InputState::screen_saver, DesktopWord::secure_screen},
      {InputState::unknown, DesktopWord::secure_screen},
  };
  for (const auto& c : cases) EXPECT_EQ(input_desktop_word(c.state), c.word) << static_cast<int>(c.state);
}

}  // namespace
}  // namespace korvane::live

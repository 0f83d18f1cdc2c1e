// The normal-desktop test: names compared by length and without letter case, and every query
// that fails or names another desktop giving the secure screen.
#include <gtest/gtest.h>

#include "live/input_desktop.h"
#include "platform/fake/fake_screen.h"

namespace korvane::live {
namespace {

TEST(InputDesktop, NamesMatchExactlyButForLetterCase) {
  EXPECT_TRUE(object_name_is("Default", "Default"));
  EXPECT_TRUE(object_name_is("default", "Default"));
  EXPECT_TRUE(object_name_is("WINSTA0", "WinSta0"));
  EXPECT_FALSE(object_name_is("Default1", "Default"));
  EXPECT_FALSE(object_name_is("Defaul", "Default"));
  EXPECT_FALSE(object_name_is("Winlogon", "Default"));
  EXPECT_FALSE(
      object_name_is("D\xC3\xA9"
                     "faul",
                     "Default"));
}

TEST(InputDesktop, OkOnlyWhenAllThreeAreNormal) {
  using platform::fake::FakeScreen;
  struct Case {
    const char* what;
    void (*set)(FakeScreen&);
    DesktopWord word;
  } cases[] = {
      {"normal", [](FakeScreen&) {}, DesktopWord::ok},
      {"lower-case names", [](FakeScreen& s) { s.set_input_desktop_name("default"); }, DesktopWord::ok},
      {"secure input desktop", [](FakeScreen& s) { s.set_secure_desktop(true); }, DesktopWord::secure_screen},
      {"input desktop unknown", [](FakeScreen& s) { s.set_input_desktop_name(std::nullopt); },
       DesktopWord::secure_screen},
      {"another session", [](FakeScreen& s) { s.set_station_name("Service-0x0"); },
       DesktopWord::secure_screen},
      {"thread on another desktop", [](FakeScreen& s) { s.set_thread_desktop_name("Winlogon"); },
       DesktopWord::secure_screen},
      {"thread desktop unknown", [](FakeScreen& s) { s.set_thread_desktop_name(std::nullopt); },
       DesktopWord::secure_screen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScreen screen;
    c.set(screen);
    EXPECT_EQ(input_desktop_word(screen), c.word);
  }
}

}  // namespace
}  // namespace korvane::live

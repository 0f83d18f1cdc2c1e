#include "live/input_desktop.h"

#include "platform/screen.h"

namespace korvane::live {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool object_name_is(std::string_view name, std::string_view expected) {
  if (name.size() != 7 || expected.size() != 7) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(name[i]) != lower(expected[i])) return false;
  return true;
}

DesktopWord input_desktop_word(platform::Screen& screen) {
  auto station = screen.station_name();
  if (!station || !object_name_is(*station, platform::interactive_station_name))
    return DesktopWord::secure_screen;
  auto thread = screen.thread_desktop_name();
  if (!thread || !object_name_is(*thread, platform::normal_desktop_name)) return DesktopWord::secure_screen;
  auto input = screen.input_desktop_name();
  if (!input || !object_name_is(*input, platform::normal_desktop_name)) return DesktopWord::secure_screen;
  return DesktopWord::ok;
}

}  // namespace korvane::live

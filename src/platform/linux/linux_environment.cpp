#include "platform/linux/linux_environment.h"

#include <cstdlib>
#include <cstring>

// Must stay outside the namespace, or it would name a different variable from the C library's.
extern char** environ;

namespace korvane::platform::linux_layer {

std::optional<std::string> LinuxEnvironment::get(std::string_view name) const {
  // A string_view need not end in a zero byte, which getenv needs, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::pair<std::string, std::string>> LinuxEnvironment::all() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    const char* eq = std::strchr(entry, '=');
    if (eq == nullptr) continue;  // not a variable getenv could find
    // Splits at the first equals sign: "A=b=c" gives "A" and "b=c".
    out.emplace_back(std::string(entry, eq), std::string(eq + 1));
  }
  return out;
}

std::optional<std::filesystem::path> LinuxEnvironment::local_app_data() const {
  if (auto v = get("LOCALAPPDATA")) return std::filesystem::path(*v);
  // Relative XDG values are to be ignored, per the base-directory convention.
  if (auto xdg = get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = get("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

bool LinuxEnvironment::local_app_data_from_variable() const {
  return get("LOCALAPPDATA").has_value();
}

std::filesystem::path LinuxEnvironment::temp_dir() const {
  if (auto v = get("TMPDIR"); v && !v->empty()) return std::filesystem::path(*v);
  return "/tmp";
}

}  // namespace korvane::platform::linux_layer

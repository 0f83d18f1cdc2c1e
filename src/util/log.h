#pragma once
// A small named logger per file. Messages go to standard error: warnings always, debug lines
// only when KORVANE_LOG=debug is set in the environment (read once). The core uses it where it
// ignores a failure on purpose, so that the failure still leaves a trace.
#include <string_view>

namespace korvane::util {

class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : name_(name) {}
  void debug(std::string_view message) const;
  void warning(std::string_view message) const;
  static bool debug_enabled();

 private:
  std::string_view name_;
};

}  // namespace korvane::util

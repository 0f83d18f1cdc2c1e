#pragma once
// A small named logger per file. Messages go to standard error: warnings always, debug lines
// only when KORVANE_LOG=debug is set in the environment (read once). The core uses it where it
// ignores a failure on purpose, so that the failure still leaves a trace.
#include <string>
#include <string_view>
#include <system_error>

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

inline std::string describe_error(const std::string& e) {
  return e;
}
inline std::string describe_error(const std::error_code& e) {
  return e.message();
}
template <class E>
requires requires(const E& e) {
  std::string(e.message);
}
std::string describe_error(const E& e) {
  return e.message;
}

// Leaves a debug trace when `result` (a std::expected) holds an error that the caller ignores
// on purpose.
template <class R>
void trace_ignored(const Logger& log, const R& result, std::string_view what) {
  if (!result && Logger::debug_enabled())
    log.debug(std::string(what) + ": " + describe_error(result.error()));
}

}  // namespace korvane::util

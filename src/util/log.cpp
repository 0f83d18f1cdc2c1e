/*
 * Formats each log message as one line on standard error; warnings go straight to the writer,
 * while debug messages first pass a switch shared by the whole process.
 */
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvane::util {

namespace {

void write_line(std::string_view level, std::string_view name, std::string_view message) {
  std::string line = "korvane ";
  line += level;
  line += ' ';
  line += name;
  line += ": ";
  line += message;
  line += '\n';
  // One write per line, so that lines of several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool Logger::debug_enabled() {
  // Set on first use and then kept, so later changes to the environment have no effect; only the
  // exact text "debug" turns it on.
  static const bool enabled = [] {
    const char* value = std::getenv("KORVANE_LOG");
    return value != nullptr && std::strcmp(value, "debug") == 0;
  }();
  return enabled;
}

void Logger::debug(std::string_view message) const {
  if (debug_enabled()) write_line("debug", name_, message);
}

void Logger::warning(std::string_view message) const {
  write_line("warning", name_, message);
}

}  // namespace korvane::util

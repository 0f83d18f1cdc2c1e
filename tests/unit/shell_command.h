#pragma once
// Running a tool of the machine from a test (openssl, minisign, python3) through the shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace korvane::test {

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs `command` with its output discarded; fails the test (and returns false) when it does not
// exit with 0.
inline bool run_quietly(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << "failed: " << command;
  return status == 0;
}

}  // namespace korvane::test

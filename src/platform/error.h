#pragma once
#include <expected>
#include <string>

namespace korvane::platform {

// A failure of a platform facility. `code` is the OS error number when there is one, else 0.
struct PlatformError {
  std::string message;
  int code = 0;
};

template <class T>
using Result = std::expected<T, PlatformError>;

inline std::unexpected<PlatformError> fail(std::string message, int code = 0) {
  return std::unexpected(PlatformError{std::move(message), code});
}

}  // namespace korvane::platform

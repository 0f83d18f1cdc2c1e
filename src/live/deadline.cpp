#include "live/deadline.h"

#include <algorithm>
#include <climits>

namespace korvane::live {

std::optional<std::chrono::milliseconds> time_left(std::optional<MonoTime> deadline,
                                                   std::chrono::milliseconds fallback, MonoTime now) {
  if (!deadline) return fallback;
  if (*deadline <= now) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
}

int poll_timeout(std::chrono::milliseconds left) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace korvane::live

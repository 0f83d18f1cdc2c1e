#pragma once
// Deadlines of the relay connection in whole milliseconds, as the socket waits take them.
#include <chrono>
#include <optional>

namespace korvane::live {

using MonoTime = std::chrono::steady_clock::time_point;

// The time until `deadline`, rounded up to whole milliseconds: none when the deadline has passed
// or nothing is left of it, `fallback` when there is no deadline.
std::optional<std::chrono::milliseconds> time_left(std::optional<MonoTime> deadline,
                                                   std::chrono::milliseconds fallback, MonoTime now);

// `left` as a poll(2) timeout (an int of milliseconds).
int poll_timeout(std::chrono::milliseconds left);

}  // namespace korvane::live

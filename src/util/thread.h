#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

namespace korvane::util {

// Names the calling thread (at most 15 bytes are kept), for debuggers and process listings.
void set_current_thread_name(std::string_view name);

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it to finish.
// False when the thread could not be created.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job);

}  // namespace korvane::util

#pragma once
// An invoke handed to the application as the shell hands it, and its answer, which may come
// later and from any thread.
#include <chrono>
#include <memory>
#include <optional>

#include "platform/shell.h"

namespace korvane::platform::fake {

struct InvokeOutcome {
  bool handled = false;
  std::optional<Responder::Answer> answer;  // nullopt while unanswered
};

// Gives `call` a responder that records into the outcome and hands it to `handler`; a call no
// handler takes is rejected, as the shell rejects it.
std::shared_ptr<InvokeOutcome> deliver_invoke(const InvokeHandler& handler, InvokeCall call);
// Waits (for real, bounded) until the outcome has its answer.
bool wait_answer(const InvokeOutcome& outcome, std::chrono::milliseconds timeout);

}  // namespace korvane::platform::fake

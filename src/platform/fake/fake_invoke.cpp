/*
 * Passes an invoke to a handler with a responder that stores the answer in a shared outcome, and
 * lets a test wait for it. A single mutex and condition variable serve all outcomes.
 */
#include "platform/fake/fake_invoke.h"

#include <condition_variable>
#include <mutex>

namespace korvane::platform::fake {

namespace {
// One for every outcome: answers are rare and waits short.
std::mutex answer_mutex;
std::condition_variable answer_cv;
}  // namespace

std::shared_ptr<InvokeOutcome> deliver_invoke(const InvokeHandler& handler, InvokeCall call) {
  auto outcome = std::make_shared<InvokeOutcome>();
  // The responder shares ownership of the outcome, so a late answer still has somewhere to go.
  call.responder = Responder([outcome](Responder::Answer a) {
    {
      std::lock_guard held(answer_mutex);
      outcome->answer = std::move(a);
    }
    // Waiters may be after different outcomes, so all are woken.
    answer_cv.notify_all();
  });
  outcome->handled = handler && handler(call);
  if (!outcome->handled) call.responder.reject(unknown_command_error(call.name));
  return outcome;
}

bool wait_answer(const InvokeOutcome& outcome, std::chrono::milliseconds timeout) {
  std::unique_lock held(answer_mutex);
  return answer_cv.wait_for(held, timeout, [&] { return outcome.answer.has_value(); });
}

}  // namespace korvane::platform::fake

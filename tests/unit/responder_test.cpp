/*
 * Checks that a Responder delivers exactly one answer, however many copies and threads compete,
 * and that dropping it unanswered delivers an error.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/shell.h"

using korvane::platform::Responder;

TEST(Responder, AnswersExactlyOnceAcrossCopiesAndThreads) {
  std::atomic<int> answers{0};
  Responder::Answer last;
  {
    Responder r([&](Responder::Answer a) {
      ++answers;
      last = std::move(a);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(i); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(r.answered());
    // The answer is already given, so a late one is refused and the callback does not run again.
    EXPECT_FALSE(r.answer(std::unexpected(std::string("late"))));
  }
  EXPECT_EQ(answers.load(), 1);
  ASSERT_TRUE(last.has_value());
}

TEST(Responder, DroppedWithoutAnswerRejects) {
  std::optional<Responder::Answer> got;
  {
    Responder r([&](Responder::Answer a) { got = std::move(a); });
  }
  // Leaving the scope destroyed the only Responder, which triggers the answer.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_FALSE(got->error().empty());
}

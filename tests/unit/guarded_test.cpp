// The lock guard tells a value that watches its releases once per release, however the guard
// ends: going out of scope, unlocked by hand, or moved on first.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "util/guarded.h"

namespace korvane::util {
namespace {

struct Watched {
  int releases = 0;
  void on_unlock() { ++releases; }
};

TEST(Guarded, TellsTheValueOnceAtEachRelease) {
  Guarded<Watched> g;
  { auto s = g.lock(); }
  {
    auto s = g.lock();
    s.unlock();
  }
  {
    std::optional<Guarded<Watched>::Guard> held;
    held = g.lock();
    held.reset();
  }
  {
    auto first = g.lock();
    auto second = std::move(first);
  }
  {
    auto first = g.lock();
    auto second = std::move(first);
    first = std::move(second);
  }
  EXPECT_EQ(g.lock()->releases, 5);
}

}  // namespace
}  // namespace korvane::util

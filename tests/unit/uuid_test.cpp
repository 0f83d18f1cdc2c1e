/*
 * Checks the text form of generated UUIDs over many draws, then their uniqueness when eight
 * threads generate at once.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using korvane::util::uuid_v4;

namespace {

bool well_formed(const std::string& u) {
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = u[i];
    // Rejects both a missing dash and one at any other index.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Digits 8 to b are binary 1000 to 1011: the top two bits are fixed at 10.
  const char variant = u[19];
  return u[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace

TEST(UuidV4, FormVersionAndVariant) {
  // The four variant digits and the free hex digits should all show up over enough draws.
  std::set<char> variants;
  std::set<char> digits;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = uuid_v4();
    ASSERT_TRUE(well_formed(u)) << u;
    variants.insert(u[19]);
    digits.insert(u[0]);
  }
  EXPECT_EQ(variants.size(), 4u);
  EXPECT_EQ(digits.size(), 16u);
}

TEST(UuidV4, UniqueAcrossThreads) {
  std::mutex m;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(uuid_v4());
      // Locked only after generating, so the uuid_v4 calls can overlap between threads.
      std::lock_guard lock(m);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates, so one repeat among 8 * 500 would give 3999.
  EXPECT_EQ(seen.size(), 4000u);
}

// What the live-view bar says about the viewers, and the view its page reads.
#include <gtest/gtest.h>

#include "app/shared.h"
#include "live/live_words.h"

namespace korvane::live {
namespace {

TEST(LiveWords, ForEachViewerList) {
  struct Case {
    Viewers viewers;
    const char* words;
  } cases[] = {
      {{}, "Live view is open. Nobody is watching yet"},
      {{{"Ana", true}}, "Ana is controlling this PC"},
      {{{"Ana", true}, {"Ben", false}}, "Ana is controlling this PC. 1 watching"},
      {{{"Ben", false}, {"Ana", true}, {"Cy", false}}, "Ana is controlling this PC. 2 watching"},
      {{{"Ben", false}, {"Ana", true}, {"Cy", true}}, "Ana is controlling this PC. 2 watching"},
      {{{"Ana", false}}, "Ana is watching this PC"},
      {{{"Ana", false}, {"Ben", false}}, "Ana and Ben are watching this PC"},
      {{{"Ana", false}, {"Ben", false}, {"Cy", false}}, "Ana and 2 others are watching this PC"},
      {{{"Ana", false}, {"Ben", false}, {"Cy", false}, {"Di", false}, {"Ed", false}},
       "Ana and 4 others are watching this PC"},
      // Names go in as they are; braces in them are text, not places to fill.
      {{{"{} x", false}, {"  ", false}}, "{} x and    are watching this PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(live_words_for(c.viewers), c.words);
}

TEST(LiveWords, BarViewHasActiveThenWords) {
  app::SharedState s;
  s.live_active = true;
  s.live_words = "Ana is watching this PC";
  EXPECT_EQ(live_bar_view(s).dump(), R"({"active":true,"words":"Ana is watching this PC"})");
}

}  // namespace
}  // namespace korvane::live

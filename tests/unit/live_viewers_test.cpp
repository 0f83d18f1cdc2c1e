// The viewer list: reading its entries, cleaning names, the holder.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live/live_viewers.h"

namespace korvane::live {
namespace {

using nlohmann::json;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LiveViewers, NamesAreCleaned) {
  const std::string seventy(70, 'n');
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"spaces around a word are kept", "  Ana  ", "  Ana  "},
      {"only a tab and a line feed", "\t\n", "Someone"},
      {"only spaces", "   ", "Someone"},
      {"empty", "", "Someone"},
      {"only no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80", "Someone"},
      {"white space left once controls are gone", " \x01 \x7F", "Someone"},
      {"70 characters keep 60", seventy, std::string(60, 'n')},
      {"controls vanish and do not count", "\x01" + std::string(59, 'a') + "\x1F\xC2\x85" + "bc",
       std::string(59, 'a') + "b"},
      {"C1 controls vanish, other two-byte letters stay", "A\xC2\x80\xC2\x9F\xC2\xA9\xC3\x80",
       "A\xC2\xA9\xC3\x80"},
      {"60 characters of several bytes each", std::string(30, 'x') + repeat("\xE6\x9D\xB1", 31),
       std::string(30, 'x') + repeat("\xE6\x9D\xB1", 30)},
      {"a character beyond the BMP counts once", "\xF0\x9F\x98\x80" + std::string(60, 'z'),
       "\xF0\x9F\x98\x80" + std::string(59, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_viewer_name(c.in), c.out) << c.what;
}

TEST(LiveViewers, ListEntriesAndControl) {
  const json list = json::parse(R"([
    {"name":"A","control":"true"},
    "plain text",
    {"control":true},
    {"name":7,"control":true},
    {"name":"B","control":true,"extra":1},
    {"name":"C","control":1},
    {"name":"D"},
    {"name":"E","control":true},
    null
  ])");
  const Viewers expected{{"A", false}, {"B", true}, {"C", false}, {"D", false}, {"E", true}};
  EXPECT_EQ(parse_viewers(list), expected);
  EXPECT_EQ(holder_of(expected), "B");
  EXPECT_EQ(holder_of(parse_viewers(json::parse(R"([{"name":"A","control":"true"}])"))), std::nullopt);
  EXPECT_EQ(parse_viewers(json::object({{"name", "A"}})), Viewers{});
}

TEST(LiveViewers, TheListOfAViewersMessage) {
  EXPECT_EQ(viewers_of_message(json::parse(R"({"t":"viewers","list":[{"name":"A","control":true}]})")),
            (Viewers{{"A", true}}));
  EXPECT_EQ(viewers_of_message(json::parse(R"({"t":"viewers"})")), Viewers{});
  EXPECT_EQ(viewers_of_message(json::parse(R"({"t":"viewers","list":{"name":"A"}})")), Viewers{});
  EXPECT_EQ(viewers_of_message(json::parse(R"({"t":"viewers","list":"A"})")), Viewers{});
}

TEST(LiveViewers, SameViewersComparesNamesAndControlInOrder) {
  const Viewers ab{{"A", false}, {"B", true}};
  EXPECT_TRUE(same_viewers(ab, Viewers{{"A", false}, {"B", true}}));
  EXPECT_FALSE(same_viewers(ab, Viewers{{"B", true}, {"A", false}}));
  EXPECT_FALSE(same_viewers(ab, Viewers{{"A", false}, {"B", false}}));
  EXPECT_FALSE(same_viewers(ab, Viewers{{"A", false}}));
  EXPECT_FALSE(same_viewers(ab, Viewers{{"A", false}, {"b", true}}));
  EXPECT_TRUE(same_viewers(Viewers{}, Viewers{}));
}

}  // namespace
}  // namespace korvane::live

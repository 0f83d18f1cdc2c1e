/*
 * Pins down how JSON is read, compared and written. parse_strict turns text into a value or an
 * error, and the number helpers, json_equal and dump_compact work on such values.
 * parse_strict_members builds chosen members of an object and steps over the rest. Integers and
 * fractions stay apart throughout, so 1 and 1.0 differ, and format_double writes finite doubles in
 * a form that reads back as a fraction.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

using korvane::util::as_i32;
using korvane::util::as_i64;
using korvane::util::as_u64;
using korvane::util::dump_compact;
using korvane::util::format_double;
using korvane::util::is_fraction;
using korvane::util::is_integer;
using korvane::util::json_equal;
using korvane::util::parse_strict;
using korvane::util::parse_strict_members;
using nlohmann::json;

namespace {

// On a failed parse this records the failure and returns null, so that a table loop goes on to its
// next case instead of reading a missing value.
json must_parse(std::string_view text) {
  auto r = parse_strict(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : json();
}

}  // namespace

TEST(ParseStrict, AcceptsOneValueWithJsonWhiteSpaceAround) {
  struct Case {
    std::string text;
    std::string compact;
  };
  // The compact form shows what was kept: members come out sorted by key, 1e2 returns as 100.0
  // because it was read as a fraction, and -0 is the integer 0 without its sign.
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n[1,\"a\",null,true] \n", "[1,\"a\",null,true]"},
      {R"({"b":{"c":[1.5,-2]},"a":0})", R"({"a":0,"b":{"c":[1.5,-2]}})"},
      {R"("\u00e9\n")", "\"\xC3\xA9\\n\""},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"[1e2,1.0]", "[100.0,1.0]"},
      {R"({"a":{"x":1},"b":{"x":1}})", R"({"a":{"x":1},"b":{"x":1}})"},  // same key in two objects
  };
  for (const auto& c : cases) {
    const auto r = parse_strict(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(dump_compact(*r), c.compact) << c.text;
  }
}

TEST(ParseStrict, RejectsWhatPlainParsingWouldLetThrough) {
  const std::string cases[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      "{} x",
      "{}{}",
      "1 2",
      std::string("{}\0", 3),
      std::string("{}\0garbage", 10),
      std::string("[1,\0]", 5),
      R"({"a":1,"a":2})",
      R"({"a":1,"a":1})",
      R"({"x":{"a":1,"a":1}})",
      R"([{"k":[{"d":0,"e":1,"d":0}]}])",
      R"({"a":1,"\u0061":2})",
      "/*c*/{}",
      "[1,]",
      "{'a':1}",
      "NaN",
      "1e400",
      "\"\xFF\"",
      R"("\ud800")",
      "01",
      "\f{}",
      "\xC2\xA0{}",
      "{\"a\":1}\xC2\xA0",
  };
  for (const auto& text : cases) {
    const auto r = parse_strict(text);
    EXPECT_FALSE(r.has_value()) << "accepted: " << text;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(ParseStrict, LimitsNesting) {
  // nested(3) is "[[[]]]": the depth counts the open brackets at the innermost point.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(korvane::util::json_max_depth)).has_value());
  EXPECT_FALSE(parse_strict(nested(korvane::util::json_max_depth + 1)).has_value());
  EXPECT_FALSE(parse_strict(std::string(200000, '[') + std::string(200000, ']')).has_value());
  // The two objects use up the limit of 2. The number inside adds no level, whereas the empty
  // array in the next line is a third one and is refused.
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1}})", 2).has_value());
  EXPECT_FALSE(parse_strict(R"({"a":{"b":[]}})", 2).has_value());
}

// Members "a" and "b" are wanted; every other member is only checked as JSON.
TEST(ParseStrictMembers, BuildsTheWantedMembersAndStepsOverTheRest) {
  const auto wanted = [](std::string_view key) { return key == "a" || key == "b"; };
  // The same 100000 levels are accepted under the unwanted "x" but refused under "a" and as the
  // whole text, so the depth limit holds for what is built and not for what is stepped over.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    std::optional<std::string> compact;  // nullopt: refused
  };
  // A repeated key is treated by where it stands: inside an unwanted value it is ignored, inside a
  // built value the member becomes discarded, and at the top of the object the text is refused,
  // even for the unwanted "x".
  const Case cases[] = {
      {R"({"a":1,"x":{"k":[1,{"k":2}]},"b":[true]})", R"({"a":1,"b":[true]})"},
      {R"({"x":{"k":1,"k":2},"a":0})", R"({"a":0})"},
      {R"({"a":0,"x":)" + deep + "}", R"({"a":0})"},
      {R"({"x":1,"y":1})", "{}"},
      // a key repeated inside a wanted value leaves that member discarded
      {R"({"a":{"k":1,"j":2,"k":3}})", R"({"a":{"j":2,"k":<discarded>}})"},
      {R"({"a":[{"k":{"m":1},"k":{"m":1}}]})", R"({"a":[{"k":<discarded>}]})"},
      {R"([{"k":1,"k":2},3])", R"([{"k":<discarded>},3])"},
      {R"("text")", R"("text")"},
      // refused: repeats at the top, text that is not JSON, deep wanted values
      {R"({"a":1,"a":1})", std::nullopt},
      {R"({"x":1,"a":0,"x":1})", std::nullopt},
      {R"({"x":[1,],"a":0})", std::nullopt},
      {R"({"x":1e400})", std::nullopt},
      {R"({"x":"\ud800"})", std::nullopt},
      {R"({"a":0} {})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {std::string("{\"x\":\"\0\"}", 9), std::nullopt},
      {R"({"a":)" + deep + "}", std::nullopt},
      {deep, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_strict_members(c.text, wanted);
    // Keeps the 200000 brackets of the deep cases out of a failure message.
    const std::string shown = c.text.substr(0, 80);
    if (!c.compact) {
      EXPECT_FALSE(r.has_value()) << "accepted: " << shown;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << shown << ": " << r.error();
    // The library's own dump writes a discarded value as <discarded>, which makes such members
    // visible in the comparison.
    EXPECT_EQ(r->dump(), *c.compact) << shown;
  }
}

TEST(JsonNumbers, IntegerRangesAndFractions) {
  struct Case {
    std::string text;
    bool integer;
    bool fraction;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    std::optional<int32_t> i32;
  };
  // The rows step over each range limit: 2147483648 is one too many for i32 but fits the other
  // two, negative numbers have no u64, and 9223372036854775808 fits u64 alone. 1.0 and 1e2 are
  // whole in value but still count as fractions and convert to none of the three.
  const Case cases[] = {
      {"1", true, false, 1, 1, 1},
      {"1.0", false, true, {}, {}, {}},
      {"1e2", false, true, {}, {}, {}},
      {"-0", true, false, 0, 0, 0},
      {"-1", true, false, -1, {}, -1},
      {"2147483647", true, false, 2147483647, 2147483647u, 2147483647},
      {"2147483648", true, false, 2147483648, 2147483648u, {}},
      {"-2147483648", true, false, -2147483648LL, {}, INT32_MIN},
      {"-2147483649", true, false, -2147483649LL, {}, {}},
      {"9223372036854775807", true, false, INT64_MAX, 9223372036854775807u, {}},
      {"9223372036854775808", true, false, {}, 9223372036854775808u, {}},
      {"-9223372036854775808", true, false, INT64_MIN, {}, {}},
      {"18446744073709551615", true, false, {}, UINT64_MAX, {}},
      // Beyond 64 bits the reader keeps a float: not an integer any more.
      {"18446744073709551616", false, true, {}, {}, {}},
      {"-9223372036854775809", false, true, {}, {}, {}},
      {"\"1\"", false, false, {}, {}, {}},
      {"true", false, false, {}, {}, {}},
      {"null", false, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const json v = must_parse(c.text);
    EXPECT_EQ(is_integer(v), c.integer) << c.text;
    EXPECT_EQ(is_fraction(v), c.fraction) << c.text;
    EXPECT_EQ(as_i64(v), c.i64) << c.text;
    EXPECT_EQ(as_u64(v), c.u64) << c.text;
    EXPECT_EQ(as_i32(v), c.i32) << c.text;
  }
}

TEST(JsonEqual, NumbersDifferByKindAndEverythingElseByValue) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // 18446744073709551615 and -1 have the same 64 bits, so comparing after a cast would wrongly
  // call them equal. The order of members does not count, the order of array elements does.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"1.0", "1.00", true},
      {"1.5", "1.5", true},
      {"-0", "0", true},
      {"0.0", "-0.0", true},
      {"18446744073709551615", "-1", false},
      {"9223372036854775807", "9223372036854775807", true},
      {"\"1\"", "1", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"null", "false", false},
      {"[]", "{}", false},
      {"[1,2]", "[1,2.0]", false},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1,"b":[true,{"c":null}]})", R"({"b":[true,{"c":null}],"a":1})", true},
      {R"({"a":null})", "{}", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":[{"x":2}]})", R"({"a":[{"x":2.0}]})", false},
  };
  for (const auto& c : cases) {
    const json a = must_parse(c.a);
    const json b = must_parse(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Run both ways round, so that an extra member or element is noticed on either side.
    EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // Built in code: a signed and an unsigned five are the same integer.
  EXPECT_TRUE(json_equal(json(int64_t{5}), json(uint64_t{5})));
  EXPECT_FALSE(json_equal(json(int64_t{5}), json(5.0)));
}

TEST(JsonEqual, DeepValuesDoNotExhaustTheStack) {
  json a = 1;
  json b = 1;
  // Wraps each value in 100000 arrays by moving, so no level is copied. A comparison that called
  // itself once per level would need as many stack frames.
  for (int i = 0; i < 100000; ++i) {
    json wa = json::array();
    wa.push_back(std::move(a));
    a = std::move(wa);
    json wb = json::array();
    wb.push_back(std::move(b));
    b = std::move(wb);
  }
  EXPECT_TRUE(json_equal(a, b));
}

TEST(DumpCompact, SortedKeysAndNoThrowOnBadUtf8) {
  const json v = must_parse(R"({"b":1,"a":[1.0,"x",null],"A":{}})");
  // Keys are sorted by byte value, so "A" comes before "a".
  EXPECT_EQ(dump_compact(v), R"({"A":{},"a":[1.0,"x",null],"b":1})");
  // The byte FF cannot occur in UTF-8; it is written as the replacement character U+FFFD, where
  // the library's default dump would throw.
  EXPECT_EQ(dump_compact(json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(FormatDouble, ShortestTextWithAFractionalPart) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers get ".0" so that they read back as fractions. 1e15 is still written out, 1e16
  // has an exponent; on the small side 0.00001 is plain and 1.25e-7 is not. JSON has no text for
  // infinities and NaN, so they become null.
  const Case cases[] = {
      {320, "320.0"},
      {-320, "-320.0"},
      {480.5, "480.5"},
      {0.1, "0.1"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.value;
}

TEST(FormatDouble, ReadsBackBitForBitAsAFraction) {
  // The fixed seed gives the same doubles in each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 5000; ++i) {
    // Random bits, not random values, so very large, very small and negative doubles all turn up.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = format_double(d);
    const auto parsed = parse_strict(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(is_fraction(*parsed)) << text;
    // Compared as bits because == would let 0.0 pass for -0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(parsed->get<double>()), std::bit_cast<uint64_t>(d)) << text;
  }
}

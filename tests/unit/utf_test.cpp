#include "util/utf.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvane::util;

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // 😀
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xEF\xBB\xBF", true},      // a BOM is a code point like any other
      {std::string("a\0b", 3), true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xF0\x80\x80\x80", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\x80", false},      // stray continuation
      {"\xE2\x82", false},  // cut short
      {"\xC3"
       "a",
       false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, ConvertsEveryScalarValueBothWays) {
  std::u16string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  const auto utf8 = utf16_to_utf8(all);
  ASSERT_TRUE(utf8.has_value());
  EXPECT_TRUE(is_valid_utf8(*utf8));
  // 128 one-byte, 1920 two-byte, 61440 three-byte and 1048576 four-byte code points.
  EXPECT_EQ(utf8->size(), 128u + 1920u * 2 + 61440u * 3 + 1048576u * 4);
  EXPECT_EQ(utf16_length(*utf8), all.size());
  const auto back = utf8_to_utf16(*utf8);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == all);
  const auto points = utf8_to_utf32(*utf8);
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 128u + 1920u + 61440u + 1048576u);
  EXPECT_EQ((*points)[127], U'\x7F');
  EXPECT_EQ(points->back(), U'\U0010FFFF');
}

TEST(Utf8, IllFormedInputIsReportedWithItsOffset) {
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b")
                .error(),
            UtfError{1});
  EXPECT_EQ(utf8_to_utf16("ab\xE2\x82").error(), UtfError{2});
  EXPECT_EQ(utf8_to_utf16("\xC3\xA9\xED\xA0\x80").error(), UtfError{2});
  EXPECT_EQ(utf8_to_utf32("\xC3\xA9\xED\xA0\x80").error(), UtfError{2});
  EXPECT_EQ(utf8_to_utf32("ab\xE2\x82").error(), UtfError{2});
  EXPECT_EQ(utf16_to_utf8(u"a\xD83D").error(), UtfError{1});   // high surrogate at the end
  EXPECT_EQ(utf16_to_utf8(u"ab\xDE00").error(), UtfError{2});  // lone low surrogate
  EXPECT_EQ(utf16_to_utf8(u"\xD83D"
                          "a")
                .error(),
            UtfError{0});  // high without its low
  EXPECT_EQ(utf16_to_utf8(u"\xD83D\xD83D\xDE00").error(), UtfError{0});
  EXPECT_EQ(*utf16_to_utf8(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
}

TEST(Utf8, TrimsWhiteSpaceCodePointsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},  // NBSP, ideographic space, line separator
      {"\xC2\x85x\xE2\x80\x8A", "x"},              // NEL, hair space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},          // nor is the Mongolian vowel separator
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},          // nor a BOM
      {"   ", ""},
      {"x\xFF ", "x\xFF"},  // ill-formed byte stops the trimming
      {" \x80x", "\x80x"},
      {" \xA0", "\xA0"},  // a stray byte is not half of a NBSP
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);

  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += is_unicode_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t cp : white) {
    EXPECT_TRUE(is_unicode_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
    const auto s = *utf16_to_utf8(std::u16string(1, static_cast<char16_t>(cp)));
    EXPECT_EQ(trim_white_space(s + "a" + s + s), "a") << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8, TruncationNeverSplitsACodePoint) {
  const std::string s =
      "a\xF0\x9F\x98\x80"
      "b\xC3\xA9";  // a 😀 b é: 5 UTF-16 units, 4 code points
  struct Case {
    std::size_t limit;
    std::string by_units;
    std::string by_code_points;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a", "a\xF0\x9F\x98\x80"},
      {3, "a\xF0\x9F\x98\x80",
       "a\xF0\x9F\x98\x80"
       "b"},
      {4,
       "a\xF0\x9F\x98\x80"
       "b",
       s},
      {5, s, s},
      {100, s, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf16_units(s, c.limit), c.by_units) << c.limit;
    EXPECT_EQ(truncate_code_points(s, c.limit), c.by_code_points) << c.limit;
  }
  EXPECT_EQ(utf16_length(s), 5u);
  // Stray bytes count one each and are cut like any unit.
  EXPECT_EQ(truncate_utf16_units("\xFF\xFF"
                                 "ab",
                                 3),
            "\xFF\xFF"
            "a");
  EXPECT_EQ(truncate_code_points("\xE2\x82"
                                 "ab",
                                 1),
            "\xE2");
}

#pragma once
// UTF-8, UTF-16 and UTF-32 text: validation, conversion, trimming and length-bounded cuts.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::util {

// Where ill-formed input starts: a byte offset into UTF-8, a unit offset into UTF-16.
struct UtfError {
  std::size_t offset = 0;
  bool operator==(const UtfError&) const = default;
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view text);
std::expected<std::u16string, UtfError> utf8_to_utf16(std::string_view text);
std::expected<std::u32string, UtfError> utf8_to_utf32(std::string_view text);
// Fails on an unpaired surrogate.
std::expected<std::string, UtfError> utf16_to_utf8(std::u16string_view text);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Drops White_Space code points from both ends. Ill-formed bytes at an end stop the trimming.
std::string_view trim_white_space(std::string_view text);

// The number of UTF-16 units the text takes (2 for a code point above U+FFFF).
std::size_t utf16_length(std::string_view text);
// The longest prefix that takes at most `max_units` UTF-16 units / `max_code_points` code points,
// never ending inside a code point. In ill-formed input each stray byte counts as one unit.
std::string_view truncate_utf16_units(std::string_view text, std::size_t max_units);
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

}  // namespace korvane::util

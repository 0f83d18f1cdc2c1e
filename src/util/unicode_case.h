#pragma once
// Unicode lower-casing of UTF-8 text (full case mapping, no locale).
#include <string>
#include <string_view>

namespace korvane::util {

// The text lower-cased by Unicode's full mapping; ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace korvane::util

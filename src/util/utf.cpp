#include "util/utf.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace korvane::util {

namespace {

struct Decoded {
  char32_t code_point;
  // At least 1, so loops that advance by it come to an end.
  std::size_t length;  // bytes
};

// One well-formed sequence at the start of `s`, or nullopt.
std::optional<Decoded> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 on exceed U+10FFFF,
  // so they are refused along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Lead bytes alone do not rule out everything: E0 80 80 gives 0, below its minimum 0x800, ED A0
  // 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

// The well-formed sequence that ends exactly at the end of `s`, or nullopt.
std::optional<Decoded> decode_last(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const auto d = decode_one(s.substr(s.size() - len));
    // The sequence must fill the whole tail. For "A" followed by a stray 0x80, decoding gives
    // length 1 where len is 2, so there is no match.
    if (d && d->length == len) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

// Does not check cp: the caller must pass neither a surrogate nor a value above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The prefix of at most `budget`, each code point costing `cost(cp)` (a stray byte costs 1).
template <class Cost>
std::string_view truncate_by(std::string_view text, std::size_t budget, Cost cost) {
  std::size_t pos = 0;
  std::size_t used = 0;
  while (pos < text.size()) {
    const auto d = decode_one(text.substr(pos));
    const std::size_t c = d ? cost(d->code_point) : 1;
    // Stops at the first code point that does not fit, even if a cheaper one follows: with a
    // budget of 2 units, "a" and then U+1F600 would need 3, so only "a" remains.
    if (used + c > budget) break;
    used += c;
    pos += d ? d->length : 1;
  }
  return text.substr(0, pos);
}

std::size_t utf16_cost(char32_t cp) {
  return cp >= 0x10000 ? 2 : 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_one(text.substr(pos));
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

namespace {

// Decodes the whole text into `out`, one code point at a time through `append`.
template <class Out, class Append>
std::expected<Out, UtfError> decode_all(std::string_view text, Append append) {
  Out out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_one(text.substr(pos));
    if (!d) return std::unexpected(UtfError{pos});
    append(out, d->code_point);
    pos += d->length;
  }
  return out;
}

}  // namespace

std::expected<std::u16string, UtfError> utf8_to_utf16(std::string_view text) {
  return decode_all<std::u16string>(text, [](std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
}

std::expected<std::u32string, UtfError> utf8_to_utf32(std::string_view text) {
  return decode_all<std::u32string>(text, [](std::u32string& out, char32_t cp) { out.push_back(cp); });
}

std::expected<std::string, UtfError> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate at the very end is an error and not a
      // read past the text.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::unexpected(UtfError{i});
      }
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half is used up as well. A low surrogate that the loop does reach is therefore
      // unpaired.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected(UtfError{i});
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  static constexpr char32_t kWhite[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::find(std::begin(kWhite), std::end(kWhite), c) != std::end(kWhite);
}

std::string_view trim_white_space(std::string_view text) {
  while (true) {
    const auto d = decode_one(text);
    if (!d || !is_unicode_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  // If the text was all white space it is empty by now, and decode_last ends this loop at once.
  while (true) {
    const auto d = decode_last(text);
    if (!d || !is_unicode_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    const auto d = decode_one(text.substr(pos));
    // Counts just as truncate_by does, so a text whose length is within max_units is returned
    // uncut by truncate_utf16_units.
    units += d ? utf16_cost(d->code_point) : 1;
    pos += d ? d->length : 1;
  }
  return units;
}

std::string_view truncate_utf16_units(std::string_view text, std::size_t max_units) {
  return truncate_by(text, max_units, utf16_cost);
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  return truncate_by(text, max_code_points, [](char32_t) { return std::size_t{1}; });
}

}  // namespace korvane::util

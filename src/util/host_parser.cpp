#include "util/host_parser.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/percent_encoding.h"

namespace korvane::util {

namespace {

constexpr int kEof = -1;

bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_digit(int c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool is_forbidden_host_byte(unsigned char b) {
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Splits on "." like the standard's strict split: n dots give n + 1 pieces, empty ones included.
template <typename F>
void for_each_label(std::string_view s, F&& f) {
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    f(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII of one label by libidn2, non-transitional, without the STD3 rules (with them
// libidn2 silently drops "_" and other non-LDH ASCII; the forbidden code point check that follows
// is what the URL rules use instead).
//
// Known differences from the URL rules, which run UTS #46 with CheckHyphens, VerifyDnsLength and
// UseSTD3ASCIIRules off. libidn2 checks each label by IDNA2008 on top, so it refuses
//  - symbols and emoji that UTS #46 keeps (U+2603, U+00A9, U+2014, U+1F4A9), also as "xn--";
//  - IDN labels that start or end with "-" or have "--" in places 3 and 4;
//  - IDN labels whose ASCII form is longer than 63 bytes;
//  - ASCII punctuation other than "-" and "_" inside an IDN label ("\u00fc*b");
// and it misses the bidi rule against mixing European and Arabic-Indic digits in an RTL label.
// Such hosts fail (or, for the last, pass) here unlike in browsers. ASCII labels without "xn--"
// never reach libidn2, so ordinary host names are unaffected.
std::optional<std::string> idna_label_to_ascii(std::string_view label) {
  const std::string z(label);  // NUL-terminated; the caller has refused labels with a NUL
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(z.c_str(), &raw, IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, Idn2Free> out(raw);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out.get());
}

// The three full stops that UTS #46 maps to "." (U+3002, U+FF0E, U+FF61), so that labels split
// the same way before they reach libidn2 one by one.
std::string map_full_stops(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
      out += '.';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// IPv4 number: decimal, "0x" hexadecimal or leading-"0" octal. Values saturate above 2^32,
// which every caller refuses anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (const char c : s) {
    int d = -1;
    if (radix == 16 && is_ascii_hex(c)) d = hex_digit(c);
    if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    value = value * radix + d;
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  std::string_view last;
  size_t count = 0;
  std::string_view before_last;
  for_each_label(s, [&](std::string_view label) {
    before_last = last;
    last = label;
    ++count;
  });
  if (last.empty()) {
    if (count == 1) return false;
    last = before_last;
  }
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view s) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  bool too_many = false;
  bool bad = false;
  if (s.ends_with('.') && s.size() > 1) s.remove_suffix(1);
  for_each_label(s, [&](std::string_view part) {
    if (count == numbers.size()) {
      too_many = true;
      return;
    }
    const auto n = parse_ipv4_number(part);
    if (!n) bad = true;
    numbers[count++] = n.value_or(0);
  });
  if (too_many || bad) return std::unexpected(UrlError::invalid_ipv4);
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::invalid_ipv4);
  }
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count))))
    return std::unexpected(UrlError::invalid_ipv4);
  uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

std::expected<std::string, UrlError> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  const auto fail = std::unexpected(UrlError::invalid_ipv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_digit(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          const unsigned n = at(p) - '0';
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return fail;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string digits;
    for (unsigned v = address[i]; v != 0 || digits.empty(); v >>= 4)
      digits.insert(digits.begin(), kHex[v & 0xF]);
    out += digits;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, UrlError> parse_opaque_host(std::string_view s) {
  for (const char c : s) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::unexpected(UrlError::invalid_host);
  }
  std::string out;
  percent_encode_into(out, s, EncodeSet::c0_control);
  return out;
}

}  // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  bool any_ace = false;
  for_each_label(domain, [&](std::string_view label) { any_ace = any_ace || starts_with_ace_prefix(label); });
  if (is_ascii(domain) && !any_ace) {
    result.reserve(domain.size());
    for (const char c : domain) result += ascii_lower(c);
  } else {
    const std::string mapped = map_full_stops(domain);
    bool failed = false;
    bool first = true;
    for_each_label(mapped, [&](std::string_view label) {
      if (!first) result += '.';
      first = false;
      if (failed) return;
      if (is_ascii(label) && !starts_with_ace_prefix(label)) {
        for (const char c : label) result += ascii_lower(c);
        return;
      }
      // A NUL would cut the label short for libidn2; it is forbidden in hosts in any case.
      if (label.find('\0') != std::string_view::npos) {
        failed = true;
        return;
      }
      if (auto ascii = idna_label_to_ascii(label)) {
        result += *ascii;
      } else {
        failed = true;
      }
    });
    if (failed) return std::unexpected(UrlError::invalid_host);
  }
  if (result.empty()) return std::unexpected(UrlError::invalid_host);
  for (const char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return std::unexpected(UrlError::invalid_host);
  }
  return result;
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(UrlError::invalid_ipv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) return parse_opaque_host(input);
  const std::string domain = scrub_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace korvane::util

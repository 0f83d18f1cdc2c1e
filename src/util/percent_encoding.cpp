/*
 * Escapes bytes for the parts of a URL and turns escaped text back into bytes. Encoding tests each
 * byte against a chosen set; the path and userinfo sets build on the query set, so a byte added
 * there is escaped in those too. Form decoding splits the text first, then unescapes each name and
 * value, and repairs the UTF-8 last because unescaping can produce any byte.
 */
#include "util/percent_encoding.h"

namespace korvane::util {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_query_set(unsigned char b) {
  return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_path_set(unsigned char b) {
  // The path set of the current standard also holds "^"; browsers and the reference runtime we
  // compare with still leave it as it is, and so do we.
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}

struct Utf8Step {
  size_t length;  // bytes consumed
  bool valid;     // false: the bytes are one maximal ill-formed prefix, replaced by one U+FFFD
};

// Needs at least one byte. It stops before the first byte that cannot continue the sequence, so
// that byte is read again as a new start: E2 82 41 gives length 2 and invalid, and the 41 survives
// as "A". Input that ends too early is invalid in the same way.
Utf8Step next_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    want = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    want = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    want = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or a byte above F4 cannot start a sequence, so it is
    // consumed alone.
    return {1, false};
  }
  size_t i = 1;
  for (; i < want && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
  }
  return {i, i == want};
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return in_query_set(b);
    case EncodeSet::special_query:
      return in_query_set(b) || b == '\'';
    case EncodeSet::path:
      return in_path_set(b);
    case EncodeSet::userinfo:
      return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

// "%" is in none of the sets, so escapes already in the text pass through unchanged instead of
// becoming "%25".
void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The index skips both digits after a decoded escape, so nothing is decoded twice: "%2541"
    // gives "%41". An escape cut off by the end of the text, such as "%4", is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string scrub_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string plain(part);
    // Done before unescaping, so that an escaped plus survives: "a%2Bb+c" becomes "a+b c".
    for (char& c : plain) {
      if (c == '+') c = ' ';
    }
    return scrub_utf8(percent_decode(plain));
  };
  size_t start = 0;
  // The last piece moves start one past the size, which ends the loop. "a=1&&b" gives ("a", "1")
  // and ("b", "").
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace korvane::util

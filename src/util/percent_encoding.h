#pragma once
// Percent-encoding and form decoding as URLs use them: the encode sets of the URL parser, decoding
// of %XX escapes, and application/x-www-form-urlencoded name/value pairs.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::util {

// Each set holds the bytes that get written as %XX. Every set encodes C0 controls and every byte
// above 0x7E, so non-ASCII text is always written as the escapes of its UTF-8 bytes.
enum class EncodeSet : uint8_t {
  c0_control,     // opaque paths and opaque hosts
  fragment,       // c0_control + space " < > `
  query,          // c0_control + space " # < >
  special_query,  // query + '
  path,           // query + ? ` { }
  userinfo,       // path + / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, escaping each byte of `set` as %XX with upper-case digits.
void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set);

// Turns each %XX with two hexadecimal digits into its byte; a "%" without them stays as it is.
std::string percent_decode(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, as UTF-8 decoding does.
std::string scrub_utf8(std::string_view bytes);

// application/x-www-form-urlencoded: pairs split at "&", name and value at the first "=", "+" read
// as a space, escapes decoded, ill-formed UTF-8 replaced. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace korvane::util

#pragma once
// Answers the shell's requests for embedded pages from the asset table.
//
// `path` is the request path as the shell passes it: the query string and fragment already
// stripped, percent-decoding left to the shell. It must equal a key exactly; nothing is resolved
// or normalised, so "/index.html/.." or "/./index.html" are simply not found.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/asset_table.h"
#include "platform/shell.h"

namespace korvane::context {

// A page whose inline style block must run writes this as its nonce attribute's value:
// <style nonce="KORVANE_STYLE_NONCE">. Each response replaces every occurrence with a fresh nonce
// and allows that nonce, and only it, in its own policy.
inline constexpr std::string_view style_nonce_placeholder = "KORVANE_STYLE_NONCE";

inline constexpr std::string_view policy_header = "Content-Security-Policy";

// The media type by file extension (html, js, css, png, svg, json); others are octet streams.
std::string_view content_type_for(std::string_view path);

// 16 random bytes in Base64; nullopt when the random source cannot be initialised.
std::optional<std::string> make_style_nonce();

// 200 with the page and its policy; 404 when the path is no key; 500 when the stored page is
// corrupt or no nonce can be made (a corrupt or predictable page is never served).
platform::PageResponse serve_page(std::span<const Asset> table, std::string_view path);
inline platform::PageResponse serve_page(std::string_view path) {
  return serve_page(asset_table(), path);
}

}  // namespace korvane::context

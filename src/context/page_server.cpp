/*
 * Turns a request path into a complete response: lookup, decompression, an optional style nonce,
 * then the media type. The nonce written into the body must equal the one in the policy header, so
 * both are set in the same branch. Failures leave early through error_response, which still sends
 * the shared policy.
 */
#include "context/page_server.h"

#include <array>

#include <sodium.h>

#include "context/content_policy.h"

namespace korvane::context {
namespace {

constexpr size_t nonce_bytes = 16;

platform::PageResponse error_response(int status, std::string body) {
  return platform::PageResponse{
      .status = status,
      .content_type = "text/plain; charset=utf-8",
      .headers = {{std::string(policy_header), content_security_policy()}},
      .body = std::move(body),
  };
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the search text is
  // not replaced again. The search text must not be empty, as an empty one matches everywhere and
  // the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view media_type;
  };
  static constexpr std::array<Type, 6> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  }};
  // The match is case-sensitive, so "/A.PNG" becomes an octet stream. The order of entries does
  // not matter: "/data.json" does not end in ".js".
  for (const Type& t : types)
    if (path.ends_with(t.extension)) return t.media_type;
  return "application/octet-stream";
}

std::optional<std::string> make_style_nonce() {
  // Returns 1 when the library is already initialised, so only a negative result is a failure and
  // calling it per response is fine.
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, nonce_bytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  // 16 bytes encode to 24 characters, and the 25th element holds the NUL that ends the returned
  // string.
  std::array<char, sodium_base64_ENCODED_LEN(nonce_bytes, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  sodium_memzero(raw.data(), raw.size());
  return std::string(text.data());
}

platform::PageResponse serve_page(std::span<const Asset> table, std::string_view path) {
  const Asset* asset = find_asset(table, path);
  if (!asset) return error_response(404, "not found");
  auto body = decompress_asset(*asset);
  if (!body) return error_response(500, "page unavailable");

  // A copy, because a nonce changes the policy for this response alone.
  std::string policy = content_security_policy();
  if (body->find(style_nonce_placeholder) != std::string::npos) {
    auto nonce = make_style_nonce();
    if (!nonce) return error_response(500, "page unavailable");
    replace_all(*body, style_nonce_placeholder, *nonce);
    policy = content_security_policy_with_style_nonce(*nonce);
  }
  return platform::PageResponse{
      .status = 200,
      .content_type = std::string(content_type_for(path)),
      .headers = {{std::string(policy_header), std::move(policy)}},
      .body = std::move(*body),
  };
}

}  // namespace korvane::context

/*
 * Builds the policy text from fixed directives around a style-src part, the one piece that varies.
 */
#include "context/content_policy.h"

namespace korvane::context {
namespace {

constexpr std::string_view style_directive = "style-src 'self' 'unsafe-inline'";

std::string build_policy(std::string_view style) {
  std::string policy = "default-src 'self'; ";
  policy += style;
  policy += "; img-src 'self' data:; connect-src ipc: ";
  policy += ipc_origin;
  return policy;
}

}  // namespace

const std::string& content_security_policy() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::string policy = build_policy(style_directive);
  return policy;
}

std::string content_security_policy_with_style_nonce(std::string_view nonce) {
  // The nonce is inserted unescaped, so it must be plain Base64 text.
  std::string style(style_directive);
  style += " 'nonce-";
  style += nonce;
  style += "'";
  return build_policy(style);
}

}  // namespace korvane::context

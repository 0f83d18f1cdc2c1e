#pragma once
// The content security policy every embedded page is served under.
#include <string>
#include <string_view>

namespace korvane::context {

// The origin from which pages reach the shell's IPC bridge.
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

// "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: <ipc_origin>"
const std::string& content_security_policy();

// The same policy with 'nonce-<nonce>' added as the last source of style-src, for one response
// whose inline style block carries that nonce. Browsers that understand nonces then ignore
// 'unsafe-inline' for that response, so only the nonce'd block applies.
std::string content_security_policy_with_style_nonce(std::string_view nonce);

}  // namespace korvane::context

#pragma once
// HTTPS GET requests for manifests and installers, on libcurl: https only, the certificate and the
// host name verified, redirects not followed (a 3xx answer is an error), only status 200 a
// success, a bound on the size of the body, and a stop token that ends the request at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvane::update {

enum class HttpsErrorKind : uint8_t {
  not_https,    // the URL is no https URL
  connection,   // no connection or no TLS session could be made
  certificate,  // the server's certificate is not trusted or not for the host
  redirect,     // a 3xx answer
  status,       // any other status than 200
  too_large,    // the body (announced or received) is over the bound
  truncated,    // the connection ended before the announced body was complete
  timeout,      // the request or a pause in the body took too long
  local,        // the body could not be stored
  cancelled,    // the caller's stop token ended it
  other,
};

struct HttpsError {
  HttpsErrorKind kind = HttpsErrorKind::other;
  long status = 0;  // the HTTP status, when an answer came
  std::string message;
};

// One line for logs: the kind, the status and libcurl's text.
std::string describe(const HttpsError& error);

struct HttpsLimits {
  std::size_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{0};
  // The whole request, when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Given up when no byte of the body came for this long (also before the first byte), when set.
  std::optional<std::chrono::milliseconds> stall_timeout;
};

// A manifest: 64 KiB at most, the whole request within 30 s.
HttpsLimits manifest_limits();
// An installer: 512 MiB at most. 30 s to connect, at most 30 s without a byte, and 30 minutes for
// the whole download: long enough for the largest installer on a slow line, short enough that a
// server trickling a byte now and then cannot hold the update attempt for hours.
HttpsLimits installer_limits();

// The body of the answer to a GET of `url`, held in memory (a small document). A stop requested
// on `stop` ends the request within moments, whatever the server does.
std::expected<std::string, HttpsError> https_get(const std::string& url, const HttpsLimits& limits,
                                                 std::stop_token stop = {});
// Streams the body to the open file `fd` as it comes; the number of bytes written. On an error the
// file may hold part of the body.
std::expected<uint64_t, HttpsError> https_download(const std::string& url, int fd, const HttpsLimits& limits,
                                                   std::stop_token stop = {});

}  // namespace korvane::update

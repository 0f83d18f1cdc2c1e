#pragma once
// The host part of a URL: domains (IDNA), IPv4 and IPv6 addresses, and opaque hosts.
#include <expected>
#include <string>
#include <string_view>

#include "util/url.h"

namespace korvane::util {

// Parses the host text of a URL (still percent-encoded, without port) and returns the host as
// URLs serialize it: an ASCII lower-case domain, a dotted-decimal IPv4 address, an IPv6 address
// in brackets, or, when `special` is false, an opaque host (possibly empty). A special host
// must not be empty.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special);

// Domain to ASCII: lower-case ASCII labels as they are, IDNA for the others.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace korvane::util

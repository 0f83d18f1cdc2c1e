#pragma once
// URLs parsed and serialized by the WHATWG URL rules, the way browsers read them: special schemes
// (http, https, ws, wss, ftp, file) with lower-cased, IDNA-converted hosts, IPv4/IPv6 addresses,
// default ports dropped and dot segments resolved; other schemes with opaque hosts and paths.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::util {

enum class UrlError : uint8_t {
  missing_scheme,  // no scheme, and no base it could be resolved against
  host_missing,    // a special URL, or one with user info or a port, without a host
  invalid_host,    // forbidden code point, IDNA failure, or nothing left after IDNA
  invalid_ipv4,    // the host ends in a number but is no IPv4 address
  invalid_ipv6,
  invalid_port,  // not decimal digits, or above 65535
};

// A short snake_case word for the error.
std::string_view url_error_name(UrlError error);

using QueryPair = std::pair<std::string, std::string>;

class Url {
 public:
  // Lower case, without ":".
  std::string_view scheme() const { return scheme_; }
  // Percent-encoded; empty when absent.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialized host: a lower-case ASCII domain, dotted IPv4, bracketed IPv6, or an opaque
  // host. Empty for "file:///x" and "foo:///x"; nothing when the URL has no host ("foo:x").
  std::optional<std::string_view> host() const;
  // Nothing when absent or equal to the scheme's default port.
  std::optional<uint16_t> port() const { return port_; }
  // The serialized path: "/"-joined segments, or the opaque path ("mailto:a@b" gives "a@b").
  std::string path() const;
  // Without "?"/"#". Nothing when absent; empty for a bare "?" or "#".
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  // The whole URL, serialized.
  const std::string& href() const { return href_; }
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs of http(s) ones);
  // nothing for an opaque origin, which equals no other origin.
  std::optional<std::string> origin() const;
  // The query as application/x-www-form-urlencoded pairs, in order; empty without a query.
  std::vector<QueryPair> query_pairs() const;

 private:
  friend class UrlParser;
  Url() = default;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  std::vector<std::string> segments_;  // the path; one element holding the text when opaque
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Parses `input` (UTF-8; ill-formed sequences read as U+FFFD), resolving it against `base` when
// it is relative.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing for other schemes.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace korvane::util

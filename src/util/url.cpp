/*
 * Holds the parts of a URL and builds text from them, while parsing itself is handed to UrlParser.
 * The full text is stored separately from the parts, so serialize has to run again after a part
 * changes. An optional part that is present but empty differs from an absent one, and both the
 * accessors and the serializer keep the two apart.
 */
#include "util/url.h"

#include "util/percent_encoding.h"
#include "util/url_parser.h"

namespace korvane::util {

// The view points into this object, so it must not outlive it or a change of the host.
std::optional<std::string_view> Url::host() const {
  if (!host_) return std::nullopt;
  return std::string_view(*host_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

// Each segment gets a "/" in front, so the segments "a" and "" give "/a/", and no segments give an
// empty path.
std::string Url::path() const {
  if (opaque_path_) return segments_.empty() ? std::string() : segments_[0];
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

void Url::serialize() {
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    // Either part alone is enough for the "@": a password without a user name is written as
    // ":pw@".
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // "foo:/.//x": without "/." the path "//x" would read back as a host.
    href_ += "/.";
  }
  href_ += path();
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::optional<std::string> Url::origin() const {
  // The path of a blob URL is read as a URL of its own. This comes before the special-scheme test
  // because blob is not special and would be turned away there. The recursion ends after one step,
  // since the inner scheme must be http or https.
  if (scheme_ == "blob") {
    auto inner = parse_url(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return std::nullopt;
  }
  if (!is_special() || scheme_ == "file" || !host_) return std::nullopt;
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::vector<QueryPair> Url::query_pairs() const {
  if (!query_) return {};
  return parse_form_urlencoded(*query_);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return UrlParser(input, base).run();
}

// A special scheme does not guarantee a value: file is special but has no default port.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string_view url_error_name(UrlError error) {
  switch (error) {
    case UrlError::missing_scheme:
      return "missing_scheme";
    case UrlError::host_missing:
      return "host_missing";
    case UrlError::invalid_host:
      return "invalid_host";
    case UrlError::invalid_ipv4:
      return "invalid_ipv4";
    case UrlError::invalid_ipv6:
      return "invalid_ipv6";
    case UrlError::invalid_port:
      return "invalid_port";
  }
  // Reached only by a value outside the enumerators.
  return "invalid_url";
}

}  // namespace korvane::util

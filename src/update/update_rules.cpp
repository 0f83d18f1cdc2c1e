/*
 * Decides where an attempt looks for updates and which offers count. A channel name selects the
 * manifests to ask and a path prefix, and an offer is accepted only if its version has the
 * channel's form and its URL is the one built from the host, that prefix and that version.
 * Acceptance returns the parsed version, which the comparison functions then rank. No state is
 * kept between calls.
 */
#include "update/update_rules.h"

#include <algorithm>
#include <charconv>

#include "util/url.h"

namespace korvane::update {

namespace {

using context::SemanticVersion;

// Emptiness is tested apart because all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers compare as numbers and come before alphanumeric ones, which compare as
// ASCII text.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // With no leading zeros the longer number is the greater, so nothing is converted and no
    // length can overflow: "9" comes before "10" by size, while text order would put it after.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i])) return c;
  // When the common part is equal, the longer list is greater: beta.1 comes before beta.1.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// For "beta", 1.2.0-beta.3 fits, but 1.2.0-beta and 1.2.0-beta.3.1 do not. Build metadata is not
// looked at here.
bool channel_form(const SemanticVersion& v, std::string_view candidate) {
  if (candidate == "release") return v.pre_release.empty();
  return v.pre_release.size() == 2 && v.pre_release[0] == candidate && all_digits(v.pre_release[1]);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::vector<std::string> candidate_channels(std::string_view channel) {
  if (channel == "beta") return {"beta", "release"};
  if (channel == "alpha") return {"alpha", "beta", "release"};
  // A channel name that is neither "beta" nor "alpha" is treated as release, here and in
  // download_prefix.
  return {"release"};
}

std::string download_prefix(std::string_view channel) {
  if (channel == "beta") return "/download/desktop/beta/";
  if (channel == "alpha") return "/download/desktop/alpha/";
  return "/download/desktop/";
}

std::string manifest_url(std::string_view service_host, std::string_view channel) {
  return "https://" + std::string(service_host) + download_prefix(channel) + "latest.json";
}

bool is_installer_name(std::string_view path, std::string_view channel) {
  const std::string prefix = download_prefix(channel);
  if (!path.starts_with(prefix)) return false;
  // The release prefix also begins the beta and alpha paths. What keeps those out is that '/' is
  // not allowed in the rest: for release, "beta/x-setup.exe" fails at its slash.
  const std::string_view rest = path.substr(prefix.size());
  if (rest.size() < 10 || !rest.ends_with("-setup.exe")) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string canonical_version(const SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + joined(v.pre_release);
  if (!v.build.empty()) out += "+" + joined(v.build);
  return out;
}

std::string installer_file_name(const SemanticVersion& version) {
  return "KORVANE_" + canonical_version(version) + "_x64-setup.exe";
}

std::string expected_installer_path(std::string_view channel, const SemanticVersion& version) {
  return download_prefix(channel) + installer_file_name(version);
}

std::optional<SemanticVersion> acceptable_version(const OfferedUpdate& offer, std::string_view candidate,
                                                  std::string_view service_host) {
  auto version = context::parse_semantic_version(offer.version);
  if (!version || !channel_form(*version, candidate)) return std::nullopt;
  auto url = util::parse_url(offer.url);
  // The text must equal its own serialization, so a URL that parsing would rewrite, such as one
  // with an upper-case host, is refused and the text checked is the text fetched.
  if (!url || url->href() != offer.url) return std::nullopt;
  if (url->scheme() != "https" || url->host() != service_host) return std::nullopt;
  if (url->port() || !url->username().empty() || !url->password().empty()) return std::nullopt;
  if (url->query() || url->fragment()) return std::nullopt;
  const std::string path = url->path();
  // The name rule has no '+', so a version with build metadata is refused even when its path
  // matches: 1.2.0+5 gives "KORVANE_1.2.0+5_x64-setup.exe".
  if (!is_installer_name(path, candidate) || path != expected_installer_path(candidate, *version))
    return std::nullopt;
  return std::move(*version);
}

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A version without pre-release is greater than one with.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  // Two versions without pre-release compare as 0 here and go on to the build metadata.
  if (int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

// Strictly greater, so on a tie the candidate found first stays.
bool compare_versions(const std::optional<SemanticVersion>& best, const SemanticVersion& candidate) {
  return !best || compare_precedence(candidate, *best) > 0;
}

}  // namespace korvane::update

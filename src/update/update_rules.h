#pragma once
// What an update attempt asks the service and what it accepts: the channels' manifests in order,
// the installer names, the acceptance of an offer and the order of versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/semantic_version.h"
#include "update/update_facility.h"

namespace korvane::update {

// The channels whose manifests a run on `channel` asks, in order.
std::vector<std::string> candidate_channels(std::string_view channel);
// "/download/desktop/", ".../beta/" or ".../alpha/".
std::string download_prefix(std::string_view channel);
// The channel's manifest on the service's https origin.
std::string manifest_url(std::string_view service_host, std::string_view channel);

// The path starts with the channel's prefix and the rest (at least 10 characters, ending in
// "-setup.exe") is ASCII letters, digits, '.', '_' and '-'.
bool is_installer_name(std::string_view path, std::string_view channel);
// The version with its pre-release and build parts, as semantic versioning writes it.
std::string canonical_version(const context::SemanticVersion& version);
// "KORVANE_<version>_x64-setup.exe", and the channel's path of it.
std::string installer_file_name(const context::SemanticVersion& version);
std::string expected_installer_path(std::string_view channel, const context::SemanticVersion& version);

// An offer that passed: its version, and the installer URL as it was checked (the parser's
// serialization), which is the only text the download may fetch.
struct AcceptableOffer {
  context::SemanticVersion version;
  std::string url;
};

// The offer, when it is acceptable for `candidate`: a semantic version of the channel's form (no
// pre-release for "release"; exactly "<channel>.<digits>" for beta and alpha), downloaded over
// plain https from the service host (no port, user, password, query or fragment) at the channel's
// expected installer path. The URL's text must be exactly its own serialization: HTTP clients
// read backslashes, encoded dot segments and the like in other ways than the URL standard does,
// so any text the parser had to rewrite could reach another host or path than the one checked.
std::optional<AcceptableOffer> acceptable_version(const OfferedUpdate& offer, std::string_view candidate,
                                                  std::string_view service_host);

// Semantic-version precedence: <0, 0 or >0. Versions that are equal by precedence are ordered by
// their build metadata (no metadata first, then identifier by identifier).
int compare_precedence(const context::SemanticVersion& a, const context::SemanticVersion& b);
// True when there is no best yet or `candidate` is greater.
bool compare_versions(const std::optional<context::SemanticVersion>& best,
                      const context::SemanticVersion& candidate);

}  // namespace korvane::update

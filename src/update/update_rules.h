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

std::optional<context::SemanticVersion> acceptable_version(const OfferedUpdate& offer, std::string_view candidate,
                                                           std::string_view service_host);

// Semantic-version precedence: <0, 0 or >0. Versions that are equal by precedence are ordered by
// their build metadata (no metadata first, then identifier by identifier).
int compare_precedence(const context::SemanticVersion& a, const context::SemanticVersion& b);
// True when there is no best yet or `candidate` is greater.
bool compare_versions(const std::optional<context::SemanticVersion>& best,
                      const context::SemanticVersion& candidate);

}  // namespace korvane::update

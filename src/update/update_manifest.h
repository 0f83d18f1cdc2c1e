#pragma once
// A channel's manifest as the service publishes it:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// Members other than these are ignored; so are the notes and the date.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_facility.h"

namespace korvane::update {

// The entry of `platforms` this build installs.
inline constexpr std::string_view manifest_platform = "linux-x86_64";

// The offer of a manifest's text, read strictly (a repeated key, a byte-order mark or trailing
// content is an error); nullopt when its version is exactly `running_version`, build metadata
// included, whatever else it holds: the running version is current even where the manifest has no
// entry for this platform. A manifest without a string version, or of another version without
// this platform's entry with a string url and signature, is an error.
std::expected<std::optional<OfferedUpdate>, std::string> read_manifest(std::string_view text,
                                                                       std::string_view running_version);

}  // namespace korvane::update

/*
 * Turns a channel's manifest text into one of three results: an error text, nullopt for the
 * running version, or the version, url and signature of this platform's entry. The lookup helpers
 * answer null instead of throwing, so a member that is absent or of the wrong type ends as an
 * error text. The url and signature are only required to be text here; whether they are acceptable
 * is not decided.
 */
#include "update/update_manifest.h"

#include "util/json.h"

namespace korvane::update {

namespace {

// The pointer refers into `object`, so it is valid only as long as that value lives.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = member(object, name);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::expected<std::optional<OfferedUpdate>, std::string> read_manifest(std::string_view text,
                                                                       std::string_view running_version) {
  auto json = util::parse_strict(text);
  if (!json) return std::unexpected("the manifest is no JSON: " + json.error());
  if (!json->is_object()) return std::unexpected(std::string("the manifest is no object"));
  const std::string* version = string_member(*json, "version");
  if (!version) return std::unexpected(std::string("the manifest has no version text"));
  // The version decides first: a manifest of the running version offers nothing, whatever
  // platforms it lists.
  if (*version == running_version) return std::nullopt;
  const nlohmann::json* platforms = member(*json, "platforms");
  // A `platforms` that is no object also gives null here and ends in the same error as an absent
  // entry.
  const nlohmann::json* entry = platforms ? member(*platforms, manifest_platform) : nullptr;
  if (!entry) return std::unexpected("the manifest has no entry for " + std::string(manifest_platform));
  const std::string* url = string_member(*entry, "url");
  const std::string* signature = string_member(*entry, "signature");
  if (!url || !signature)
    return std::unexpected("the entry for " + std::string(manifest_platform) +
                           " lacks a url or signature text");
  return OfferedUpdate{*version, *url, *signature};
}

}  // namespace korvane::update

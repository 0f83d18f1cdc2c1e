#pragma once
// Semantic versions (major.minor.patch, an optional pre-release and build metadata).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::context {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, e.g. {"alpha", "106"}
  std::vector<std::string> build;        // after '+', ignored for precedence
  bool operator==(const SemanticVersion&) const = default;
};

// Strict: no leading 'v', no leading zeros in numbers, no empty identifiers. The error says why.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace korvane::context

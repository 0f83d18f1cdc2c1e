/*
 * Parses a version strictly by cutting parts off the right: build metadata first, then the
 * pre-release, then exactly three numbers. The order matters because build metadata may itself
 * contain '-'. Helpers return an error text, to which the parser adds the part's name for build
 * and pre-release errors.
 */
#include "context/semantic_version.h"

#include <limits>

namespace korvane::context {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for empty text, so callers rule that out themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Returns one part more than there are dots, so "1." gives "1" and "", and empty text gives one
// empty part. Empty parts are kept for the callers to refuse. The parts are views into the input.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::expected<uint64_t, std::string> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::unexpected("not a number: \"" + std::string(s) + "\"");
  if (s.size() > 1 && s[0] == '0') return std::unexpected("leading zero in \"" + std::string(s) + "\"");
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes, while a 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return std::unexpected("number too large: \"" + std::string(s) + "\"");
    value = value * 10 + digit;
  }
  return value;
}

// Pre-release identifiers may not be numeric with a leading zero; build identifiers may.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return std::unexpected(std::string("empty identifier"));
    for (char c : id)
      if (!is_identifier_char(c)) return std::unexpected("bad character in \"" + std::string(id) + "\"");
    // "007" fails in a pre-release but passes as build metadata. "0" and "0a" pass in both.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected("leading zero in \"" + std::string(id) + "\"");
    out.emplace_back(id);
  }
  return out;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  // Cut at the first '+'. A second one stays in the build part and is refused there as a bad
  // character.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::unexpected("build metadata: " + build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Cut at the first '-', so "1.0.0-a-b" has the single identifier "a-b".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::unexpected("pre-release: " + pre.error());
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3) return std::unexpected("expected major.minor.patch in \"" + std::string(text) + "\"");
  // In the order of the split parts: "0.1.1-alpha.106" has the core "0.1.1", giving major 0, minor
  // 1 and patch 1.
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parse_number(core[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

}  // namespace korvane::context
